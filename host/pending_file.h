// A file written under a temporary name in its target's directory and
// renamed over the target only when complete: a reader never finds it half
// written, and a failed run leaves an existing file as it was.
#ifndef ZELM_HOST_PENDING_FILE_H
#define ZELM_HOST_PENDING_FILE_H

#include <string>

class PendingFile {
 public:
  PendingFile() = default;
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;
  // Removes the temporary file unless it was committed.
  ~PendingFile();

  // Creates the temporary file; fails, with a reason, when the target is a
  // directory or its directory cannot take a new file.
  bool create(const std::string& target, std::string& error);
  int descriptor() const { return fileDescriptor; }
  // Closes the file if still open and renames it over the target.
  bool commit(std::string& error);
  // Closes and removes the temporary file.
  void discard();
  const std::string& target() const { return targetPath; }

  // Removes every temporary file not yet committed or discarded. Safe in a
  // signal handler: a crash leaves nothing behind.
  static void removeAllAfterCrash();

 private:
  void forgetForCrash();

  std::string targetPath;
  std::string temporaryPath;
  int fileDescriptor = -1;
  int crashSlot = -1;  // where removeAllAfterCrash finds the temporary name
};

#endif
