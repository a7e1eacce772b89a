// A report that goes to a file the user named (--json-file, --junit):
// created before the work starts, so that a name that cannot be written
// fails before anything is done, and replaced only once the whole report is
// in it, as every output of linkhost's is (pending_file.h).
#ifndef ZELM_HOST_SYSTEM_REPORT_FILE_H
#define ZELM_HOST_SYSTEM_REPORT_FILE_H

#include <string>

#include "host/system/pending_file.h"

class ReportFile {
 public:
  // An empty path asks for no file: create and write succeed and do nothing.
  bool create(const std::string& path, std::string& error);
  bool wanted() const { return !path.empty(); }
  const std::string& target() const { return path; }
  // Writes `text` and puts the file in place; a failure leaves an old file as
  // it was.
  bool write(const std::string& text, std::string& error);

 private:
  std::string path;
  PendingFile file;
};

#endif
