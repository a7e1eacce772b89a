/*
 * Builds candidate module paths from the running program's folder by string work and stat() alone;
 * nothing is opened or loaded here.
 */
#include "host/bridge/install_layout.h"

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include "host/hosting/module_loader.h"

#ifndef ZELM_MODULE_FOLDER_FROM_PROGRAM
#error "the build names the install tree's module folder relative to linkhost's"
#endif

namespace {

constexpr char moduleFileName[] = "zelm_audio_link.so";

bool exists(const std::string& path) {
  struct stat status {};
  return stat(path.c_str(), &status) == 0;
}

// The folder `relative` names from `folder`, each leading ".." taken off
// `folder`, so a message names it without a detour.
std::string joined(std::string folder, std::string relative) {
  std::size_t slash;
  // From "/opt/z/bin", "../lib/m" gives "/opt/z/lib/m"; once `folder` is "/" the loop stops and
  // any further ".." stays in the result.
  while (relative.compare(0, 3, "../") == 0 && folder != "/" &&
         (slash = folder.find_last_of('/')) != std::string::npos) {
    // A slash at 0, as in "/bin", leaves the root, not an empty string.
    folder = slash == 0 ? "/" : folder.substr(0, slash);
    relative.erase(0, 3);
  }
  return folder == "/" ? "/" + relative : folder + "/" + relative;
}

}  // namespace

std::string installedModuleFolder() {
  return joined(runningProgramFolder(), ZELM_MODULE_FOLDER_FROM_PROGRAM);
}

std::string defaultNativeModule() {
  const std::string beside = defaultModulePath();
  if (exists(beside)) return beside;
  const std::string folder = installedModuleFolder();
  // Only the folder is tested, so the file returned may still be missing.
  if (exists(folder)) return folder + "/" + moduleFileName;
  return beside;
}
