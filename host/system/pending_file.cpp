#include "host/system/pending_file.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <vector>

#include "host/system/paths.h"

namespace {

// The temporary names as a signal handler can read them: fixed buffers,
// each marked in use only while it holds a whole name.
constexpr int crashSlots = 8;
constexpr std::size_t crashPathRoom = 4096;
char crashPaths[crashSlots][crashPathRoom];
volatile std::sig_atomic_t crashSlotInUse[crashSlots];

int rememberForCrash(const std::string& path) {
  if (path.size() >= crashPathRoom) return -1;
  for (int slot = 0; slot < crashSlots; ++slot)
    if (!crashSlotInUse[slot]) {
      std::memcpy(crashPaths[slot], path.c_str(), path.size() + 1);
      crashSlotInUse[slot] = 1;
      return slot;
    }
  return -1;
}

void forgetSlot(int& slot) {
  if (slot >= 0) crashSlotInUse[slot] = 0;
  slot = -1;
}

// The most symlinks a name is followed through, as the kernel's own limit.
constexpr int linkHopLimit = 40;

enum class Hop { noLink, followed, unreadable };

// One step along a chain of symlinks: `current` becomes the name the link
// at `current` points to, unless it is no link or its text cannot be read.
Hop followOneLink(std::string& current, int& failure) {
  struct stat status {};
  if (lstat(current.c_str(), &status) != 0 || !S_ISLNK(status.st_mode))
    return Hop::noLink;
  char text[4096];
  const ssize_t length = readlink(current.c_str(), text, sizeof text - 1);
  if (length <= 0) {
    failure = length < 0 ? errno : ENOENT;
    return Hop::unreadable;
  }
  const std::string next(text, std::size_t(length));
  current = next.front() == '/' ? next : folderPrefixOf(current) + next;
  return Hop::followed;
}

// The path a chain of symlinks ends at, which need not exist yet: a link
// to a name not yet taken creates the file it names.
bool followLinks(const std::string& path, std::string& end, int& failure) {
  std::string current = path;
  for (int hop = 0; hop < linkHopLimit; ++hop) {
    switch (followOneLink(current, failure)) {
      case Hop::noLink:
        end = current;
        return true;
      case Hop::unreadable:
        return false;
      case Hop::followed:
        break;
    }
  }
  failure = ELOOP;
  return false;
}

// A rename lasts through a power cut only once its directory is on disk.
void syncDirectoryOf(const std::string& path) {
  const std::string directory = folderPrefixOf(path);
  const int descriptor = open(directory.empty() ? "." : directory.c_str(),
                              O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (descriptor < 0) return;
  static_cast<void>(fsync(descriptor));  // the rename itself has succeeded
  close(descriptor);
}

void ignoreSignal(int) {}

}  // namespace

// An appending descriptor would put a header written last after the data.
bool descriptorSeeks(int descriptor) {
  struct stat status {};
  if (fstat(descriptor, &status) != 0 || S_ISFIFO(status.st_mode) ||
      S_ISSOCK(status.st_mode) || isatty(descriptor))
    return false;
  const int flags = fcntl(descriptor, F_GETFL);
  return flags >= 0 && (flags & O_APPEND) == 0 && lseek(descriptor, 0, SEEK_CUR) >= 0;
}

// Descriptor 1's own entry in /proc is a link to what it is open on, a
// pipe's "pipe:[...]" or a file's path: the chain is checked hop by hop,
// before that entry's text is taken for a path.
bool namesStandardOutput(const std::string& path) {
  if (path == "-") return true;
  const std::string ownFolder = absolutePath("/proc/self/fd");
  const std::string threadFolder = absolutePath("/proc/thread-self/fd");
  std::string current = path;
  int failure = 0;
  for (int hop = 0; hop < linkHopLimit; ++hop) {
    if (nameOf(current) == "1") {
      const std::string folder = absolutePath(folderOf(current));
      if (folder == ownFolder || folder == threadFolder) return true;
    }
    if (followOneLink(current, failure) != Hop::followed) return false;
  }
  return false;
}

void PendingFile::removeAllAfterCrash() {
  for (int slot = 0; slot < crashSlots; ++slot)
    if (crashSlotInUse[slot]) unlink(crashPaths[slot]);
}

void PendingFile::reportFileSizeLimitAsError() {
  struct sigaction action {};
  action.sa_handler = &ignoreSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGXFSZ, &action, nullptr);
}

PendingFile::~PendingFile() { discard(); }

bool PendingFile::create(const std::string& target, std::string& error) {
  discard();
  targetPath = target;
  replacedPath.clear();
  stream = false;
  seekable = true;
  finished = false;
  standardOutput = namesStandardOutput(target);
  if (standardOutput) {
    if (isatty(STDOUT_FILENO)) {
      error =
          "will not write to standard output: it is a terminal (redirect it, or give "
          "-o FILE)";
      return false;
    }
    // A copy, so that closing it reports the stream's errors and leaves
    // standard output itself open.
    fileDescriptor = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    if (fileDescriptor < 0) {
      error = std::string("cannot write to standard output: ") + std::strerror(errno);
      return false;
    }
    stream = true;
    seekable = descriptorSeeks(fileDescriptor);
    return true;
  }
  int failure = 0;
  if (!followLinks(target, replacedPath, failure)) {
    error = "cannot write " + target + ": " + std::strerror(failure);
    return false;
  }
  struct stat existing {};
  if (stat(replacedPath.c_str(), &existing) != 0) {
    if (errno != ENOENT) {
      error = "cannot write " + target + ": " + std::strerror(errno);
      return false;
    }
    return createTemporary(replacedPath, error);
  }
  if (S_ISDIR(existing.st_mode)) {
    error = "cannot write " + target + ": it is a directory";
    return false;
  }
  if (S_ISCHR(existing.st_mode) || S_ISFIFO(existing.st_mode)) {
    // A FIFO opens once a reader has opened it.
    fileDescriptor = open(replacedPath.c_str(), O_WRONLY | O_CLOEXEC);
    if (fileDescriptor < 0) {
      error = "cannot write " + target + ": " + std::strerror(errno);
      return false;
    }
    stream = true;
    seekable = descriptorSeeks(fileDescriptor);
    return true;
  }
  if (!S_ISREG(existing.st_mode)) {
    error = "cannot write " + target +
            ": it is neither a file, a character device nor a FIFO";
    return false;
  }
  // Root may write anything, so the permission bits speak for the owner.
  const bool writable = access(replacedPath.c_str(), W_OK) == 0;
  if (!writable && errno == EROFS) {
    error = "cannot write " + target + ": " + std::strerror(errno);
    return false;
  }
  if (!writable || (existing.st_mode & 0222) == 0) {
    error = "cannot write " + target + ": it is write-protected";
    return false;
  }
  if (!createTemporary(replacedPath, error)) return false;
  // A replaced file keeps its owner where linkhost may give it, and its
  // permission bits (set after, as a change of owner clears set-id bits).
  if (existing.st_uid != geteuid() || existing.st_gid != getegid())
    static_cast<void>(fchown(fileDescriptor, existing.st_uid, existing.st_gid));
  fchmod(fileDescriptor, existing.st_mode & 07777);
  return true;
}

bool PendingFile::createTemporary(const std::string& replaced, std::string& error) {
  const std::string directory = folderPrefixOf(replaced);
  const char* const suffix = ".linkhost-XXXXXX";
  const char* const backupSuffix = ".old";
  // A name of the longest length the directory takes still leaves room for
  // the dot, the suffix and the backup's suffix.
  long nameMax = pathconf(directory.empty() ? "." : directory.c_str(), _PC_NAME_MAX);
  if (nameMax <= 0) nameMax = 255;
  const std::size_t room =
      std::size_t(nameMax) - 1 - std::strlen(suffix) - std::strlen(backupSuffix);
  std::string pattern = directory + "." + nameOf(replaced).substr(0, room) + suffix;
  fileDescriptor = mkostemp(pattern.data(), O_CLOEXEC);
  if (fileDescriptor < 0) {
    error = "cannot write " + targetPath + ": " + std::strerror(errno);
    return false;
  }
  temporaryPath = pattern;
  crashSlot = rememberForCrash(temporaryPath);
  const mode_t mask = umask(0);
  umask(mask);
  fchmod(fileDescriptor, 0666 & ~mask);
  return true;
}

bool PendingFile::finish(std::string& error) {
  if (finished || fileDescriptor < 0) return true;
  // A pipe or a device has no disk to flush to.
  const bool synced =
      fsync(fileDescriptor) == 0 || errno == EINVAL || errno == EROFS || errno == ENOTSUP;
  const int syncFailure = errno;
  const bool closed = close(fileDescriptor) == 0;
  const int closeFailure = errno;
  fileDescriptor = -1;
  if (!synced || !closed) {
    error = "cannot write " + (isStandardOutput() ? "to standard output" : targetPath) +
            ": " + std::strerror(!synced ? syncFailure : closeFailure);
    return false;
  }
  finished = true;
  return true;
}

bool PendingFile::commit(std::string& error) { return commitTogether({this}, error); }

bool PendingFile::commitTogether(std::initializer_list<PendingFile*> files,
                                 std::string& error) {
  for (PendingFile* file : files)
    if (!file->finish(error)) return false;
  std::vector<PendingFile*> renamed;
  // What cannot be put back, for the error's sake.
  std::string replacedForGood;
  auto putBack = [&]() {
    for (auto file = renamed.rbegin(); file != renamed.rend(); ++file) {
      PendingFile& done = **file;
      if (!done.backupPath.empty()) {
        if (std::rename(done.backupPath.c_str(), done.replacedPath.c_str()) == 0)
          done.backupPath.clear();
        else
          replacedForGood += (replacedForGood.empty() ? "" : ", ") + done.targetPath;
      } else if (done.existedBefore) {
        replacedForGood += (replacedForGood.empty() ? "" : ", ") + done.targetPath;
      } else {
        unlink(done.replacedPath.c_str());
      }
    }
  };
  const bool together = files.size() > 1;
  for (PendingFile* file : files) {
    if (file->stream) continue;
    struct stat existing {};
    file->existedBefore = stat(file->replacedPath.c_str(), &existing) == 0;
    // A hard link keeps the old file while the others land; where the file
    // system has none, the old file cannot come back.
    if (together && file->existedBefore) {
      const std::string backup = file->temporaryPath + ".old";
      if (link(file->replacedPath.c_str(), backup.c_str()) == 0) {
        file->backupPath = backup;
        file->backupCrashSlot = rememberForCrash(backup);
      }
    }
    if (std::rename(file->temporaryPath.c_str(), file->replacedPath.c_str()) != 0) {
      error = "cannot write " + file->targetPath + ": " + std::strerror(errno);
      putBack();
      if (!replacedForGood.empty())
        error += " (" + replacedForGood + " was replaced all the same)";
      for (PendingFile* each : files) each->discard();
      return false;
    }
    file->temporaryPath.clear();
    forgetSlot(file->crashSlot);
    renamed.push_back(file);
  }
  for (PendingFile* file : renamed) {
    file->discard();  // removes the backup
    syncDirectoryOf(file->replacedPath);
  }
  return true;
}

void PendingFile::discard() {
  forgetForCrash();
  if (fileDescriptor >= 0) close(fileDescriptor);
  fileDescriptor = -1;
  if (!temporaryPath.empty()) unlink(temporaryPath.c_str());
  temporaryPath.clear();
  if (!backupPath.empty()) unlink(backupPath.c_str());
  backupPath.clear();
}

void PendingFile::forgetForCrash() {
  forgetSlot(crashSlot);
  forgetSlot(backupCrashSlot);
}

bool samePlace(const std::string& a, const std::string& b) {
  if (namesStandardOutput(a) && namesStandardOutput(b)) return true;
  // An existing name resolves whole, through its symlinks; one not yet
  // taken by its folder's real path and its name.
  const auto place = [](const std::string& path) {
    char resolved[PATH_MAX];
    if (realpath(path.c_str(), resolved) != nullptr) return std::string(resolved);
    if (realpath(folderOf(path).c_str(), resolved) == nullptr) return path;
    return std::string(resolved) + "/" + nameOf(path);
  };
  return place(a) == place(b);
}
