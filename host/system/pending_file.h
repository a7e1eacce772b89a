// Where an output goes, and how it gets there without losing what was there
// before.
//
// A regular file, or a name not yet taken, is written under a temporary name
// in its directory, flushed to disk and renamed over the target only when
// complete: a reader never finds it half written, and a failed run leaves an
// existing file as it was, its permission bits (and, where linkhost may set
// them, its owner and group) kept. A symlink is followed to the file it names,
// which is replaced in the same way beside itself; the link stays. A
// character device, a FIFO and "-" (standard output) are written directly,
// as streams; a name of standard output (/dev/stdout, /dev/fd/1,
// /proc/self/fd/1) is standard output, whatever descriptor 1 is. An existing file that
// may not be written (no write permission, even for root) is refused, never replaced.
#ifndef ZELM_HOST_SYSTEM_PENDING_FILE_H
#define ZELM_HOST_SYSTEM_PENDING_FILE_H

#include <initializer_list>
#include <string>

// False for a pipe, a FIFO, a socket, a terminal or an appending descriptor:
// what a format that goes back to complete its header cannot use.
bool descriptorSeeks(int descriptor);

// True for "-", and for a name that leads to descriptor 1 of this process
// (/dev/stdout, /dev/fd/1, /proc/self/fd/1, or a symlink to one of them):
// such a name is written as "-" is, never replaced by what it links to.
bool namesStandardOutput(const std::string& path);

// True when `a` and `b` name one place, which would then be written twice:
// both standard output, or one file through symlinks and relative names.
bool samePlace(const std::string& a, const std::string& b);

class PendingFile {
 public:
  PendingFile() = default;
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;
  // Removes the temporary file unless it was committed.
  ~PendingFile();

  // Opens the target (standard output for a name of it) or creates its temporary
  // file; fails, with a reason, for a directory, a write-protected file,
  // something that is neither a file nor a stream, or a directory that
  // cannot take a new file.
  bool create(const std::string& target, std::string& error);
  int descriptor() const { return fileDescriptor; }
  // The target as the user named it.
  const std::string& target() const { return targetPath; }
  // Written directly, with nothing to rename.
  bool isStream() const { return stream; }
  // False for a pipe, a FIFO or a terminal: a format that goes back to
  // complete its header cannot be written there.
  bool isSeekable() const { return seekable; }
  bool isStandardOutput() const { return standardOutput; }

  // Flushes what was written to the disk and closes the file; afterwards only
  // the rename is left, which fails for far fewer reasons.
  bool finish(std::string& error);
  // Finishes the file if need be and renames it over the target.
  bool commit(std::string& error);
  // Commits files that belong together: each is finished before any is
  // renamed, and when one cannot be renamed, those already renamed are put
  // back as they were (an old file restored, a new one removed). A stream,
  // already written, cannot be taken back.
  static bool commitTogether(std::initializer_list<PendingFile*> files,
                             std::string& error);
  // Closes and removes the temporary file.
  void discard();

  // Removes every temporary file not yet committed or discarded. Safe in a
  // signal handler: a crash leaves nothing behind.
  static void removeAllAfterCrash();

  // A write past the file size limit (ulimit -f) fails with EFBIG, to be
  // reported like a full disk, instead of killing linkhost with SIGXFSZ and
  // leaving its temporary files behind. Children get the default again.
  static void reportFileSizeLimitAsError();

 private:
  bool createTemporary(const std::string& replaced, std::string& error);
  void forgetForCrash();

  std::string targetPath;
  std::string replacedPath;  // the file renamed over: the target, or a link's end
  std::string temporaryPath;
  std::string backupPath;  // the old file, kept while files committed together land
  int fileDescriptor = -1;
  bool stream = false;
  bool standardOutput = false;
  bool seekable = true;
  bool finished = false;
  bool existedBefore = false;  // when the rename was made
  int crashSlot = -1;          // where removeAllAfterCrash finds the temporary name
  int backupCrashSlot = -1;    // and the backup's
};

#endif
