#include "host/pending_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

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
  const std::string directory = slash == std::string::npos ? "" : target.substr(0, slash + 1);
  const std::string name = slash == std::string::npos ? target : target.substr(slash + 1);
  std::string pattern = directory + "." + name + ".linkhost-XXXXXX";
  fileDescriptor = mkstemp(pattern.data());
  if (fileDescriptor < 0) {
    error = "cannot write " + target + ": " + std::strerror(errno);
    return false;
  }
  temporaryPath = pattern;
  // A replaced file keeps its permissions; a new one gets the usual ones.
  mode_t mode = 0;
  if (exists && S_ISREG(existing.st_mode)) {
    mode = existing.st_mode & 07777;
  } else {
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
  temporaryPath.clear();
  return true;
}

void PendingFile::discard() {
  if (fileDescriptor >= 0) close(fileDescriptor);
  fileDescriptor = -1;
  if (!temporaryPath.empty()) unlink(temporaryPath.c_str());
  temporaryPath.clear();
}
