/*
 * Makes a report's pending file up front, then fills and commits it in one later call; with an
 * empty path both steps succeed without touching it.
 */
#include "host/system/report_file.h"

#include <cerrno>
#include <cstring>

#include "host/system/subprocess.h"

bool ReportFile::create(const std::string& target, std::string& error) {
  path = target;
  return path.empty() || file.create(path, error);
}

bool ReportFile::write(const std::string& text, std::string& error) {
  if (path.empty()) return true;
  if (!writeFully(file.descriptor(), text.data(), text.size())) {
    error = "cannot write " + path + ": " + std::strerror(errno);
    return false;
  }
  return file.commit(error);
}
