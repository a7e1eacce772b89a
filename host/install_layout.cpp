/*
 * Chooses the default module: the file beside the program if it exists, otherwise the one in the
 * folder the build names relative to the program. When neither that file nor that folder exists,
 * the path beside the program is returned, so a later load error names it.
 */
#include "host/install_layout.h"

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "host/module_loader.h"

#ifndef ZELM_MODULE_FOLDER_FROM_PROGRAM
#error "the build names the install tree's module folder relative to linkhost's"
#endif

namespace {

constexpr char moduleFileName[] = "zelm_audio_link.so";

std::string programFolder() {
  char self[PATH_MAX];
  const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
  const std::string path = length > 0 ? std::string(self, std::size_t(length)) : "";
  const std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

bool exists(const std::string& path) {
  struct stat status {};
  return stat(path.c_str(), &status) == 0;
}

}  // namespace

std::string installedModuleFolder() {
  const std::string folder = programFolder() + "/" + ZELM_MODULE_FOLDER_FROM_PROGRAM;
  char resolved[PATH_MAX];
  // realpath fails if any part of the path is missing; the joined path is then returned
  // unresolved.
  return realpath(folder.c_str(), resolved) != nullptr ? resolved : folder;
}

std::string defaultNativeModule() {
  const std::string beside = defaultModulePath();
  if (exists(beside)) return beside;
  const std::string folder = installedModuleFolder();
  // Only the folder is checked, so a module missing from it is reported under its installed path.
  if (exists(folder)) return folder + "/" + moduleFileName;
  return beside;
}
