/*
 * Splits paths at the last slash as plain text, so "dir/" has an empty name and the folder "dir";
 * only realpath looks at the disk.
 */
#include "host/system/paths.h"

#include <limits.h>
#include <stdlib.h>

std::string nameOf(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string folderPrefixOf(const std::string& path) {
  // "dir/name" has 8 bytes and its name 4, so the first 4, "dir/", remain.
  return path.substr(0, path.size() - nameOf(path).size());
}

std::string folderOf(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string absolutePath(const std::string& path) {
  char resolved[PATH_MAX];
  return realpath(path.c_str(), resolved) != nullptr ? resolved : path;
}
