/*
 * Writes a file through a temporary neighbour that replaces the target in one rename. The order is
 * create, write through descriptor(), then commit or discard; the destructor discards whatever is
 * left. Alongside each object, a table of fixed buffers holds the temporary names for
 * removeAllAfterCrash, which cannot reach the objects themselves.
 */
#include "host/pending_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

namespace {

// The temporary names as a signal handler can read them: fixed buffers,
// each marked in use only while it holds a whole name.
constexpr int crashSlots = 8;
constexpr std::size_t crashPathRoom = 4096;
char crashPaths[crashSlots][crashPathRoom];
volatile std::sig_atomic_t crashSlotInUse[crashSlots];

// Returns -1 when the name does not fit, 4095 characters being the longest that does, or when all
// 8 slots are taken. The caller then carries on without a slot.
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

}  // namespace

// Only reads fixed buffers and calls unlink, which POSIX permits in a signal handler; it takes no
// lock and allocates nothing.
void PendingFile::removeAllAfterCrash() {
  for (int slot = 0; slot < crashSlots; ++slot)
    if (crashSlotInUse[slot]) unlink(crashPaths[slot]);
}

PendingFile::~PendingFile() { discard(); }

bool PendingFile::create(const std::string& target, std::string& error) {
  discard();
  targetPath = target;
  struct stat existing {};
  const bool exists = stat(target.c_str(), &existing) == 0;
  if (exists && S_ISDIR(existing.st_mode)) {
    error = "cannot write " + target + ": it is a directory";
    return false;
  }
  const std::size_t slash = target.find_last_of('/');
  const std::string directory =
      slash == std::string::npos ? "" : target.substr(0, slash + 1);
  const std::string name = slash == std::string::npos ? target : target.substr(slash + 1);
  // Target "out/a.wav" gives "out/.a.wav.linkhost-XXXXXX", whose X's mkostemp replaces in place.
  // Staying in the target's directory keeps the later rename within one file system, which rename
  // requires.
  std::string pattern = directory + "." + name + ".linkhost-XXXXXX";
  fileDescriptor = mkostemp(pattern.data(), O_CLOEXEC);
  if (fileDescriptor < 0) {
    error = "cannot write " + target + ": " + std::strerror(errno);
    return false;
  }
  temporaryPath = pattern;
  crashSlot = rememberForCrash(temporaryPath);
  // A replaced file keeps its permissions; a new one gets the usual ones.
  mode_t mode = 0;
  if (exists && S_ISREG(existing.st_mode)) {
    mode = existing.st_mode & 07777;
  } else {
    // The mask can only be read by setting it, so it is put back at once. A mask of 022 gives a
    // new file 0644, where mkostemp alone would leave 0600.
    const mode_t mask = umask(0);
    umask(mask);
    mode = 0666 & ~mask;
  }
  fchmod(fileDescriptor, mode);
  return true;
}

bool PendingFile::commit(std::string& error) {
  if (fileDescriptor >= 0) {
    const int result = close(fileDescriptor);
    // Cleared before the result is looked at, so that discard does not close the same descriptor
    // twice.
    fileDescriptor = -1;
    if (result != 0) {
      error = "cannot write " + targetPath + ": " + std::strerror(errno);
      discard();
      return false;
    }
  }
  if (std::rename(temporaryPath.c_str(), targetPath.c_str()) != 0) {
    error = "cannot write " + targetPath + ": " + std::strerror(errno);
    discard();
    return false;
  }
  // An empty name tells discard and the destructor that there is nothing left to remove.
  temporaryPath.clear();
  forgetForCrash();
  return true;
}

void PendingFile::discard() {
  forgetForCrash();
  if (fileDescriptor >= 0) close(fileDescriptor);
  fileDescriptor = -1;
  if (!temporaryPath.empty()) unlink(temporaryPath.c_str());
  temporaryPath.clear();
}

void PendingFile::forgetForCrash() {
  if (crashSlot >= 0) crashSlotInUse[crashSlot] = 0;
  crashSlot = -1;
}
