/*
 * Decides once, from the path's ending or the file's first bytes, whether a module is a DLL, and
 * keeps that in the choice; starting and describing then just branch on the flag, without looking
 * at the file again.
 */
#include "host/bridge/module_choice.h"

#include <sys/stat.h>

#include <cctype>
#include <fstream>

#include "host/bridge/install_layout.h"
#include "host/bridge/native_engine.h"
#include "host/bridge/wine_bridge.h"

namespace {

bool endsWithDll(const std::string& path) {
  // Keeps `size() - 4` from wrapping round on a shorter path.
  if (path.size() < 4) return false;
  std::string extension = path.substr(path.size() - 4);
  // The cast matters where char is signed: tolower() is undefined for negative values other than
  // EOF, which non-ASCII bytes would give.
  for (char& c : extension)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return extension == ".dll";
}

// Only a regular file is read: opening a FIFO would wait for a writer.
bool startsWithMz(const std::string& path) {
  struct stat status {};
  if (stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return false;
  std::ifstream file(path, std::ios::binary);
  char magic[2] = {};
  // A file of fewer than two bytes fails the read and so counts as no DLL.
  return file.read(magic, 2) && magic[0] == 'M' && magic[1] == 'Z';
}

}  // namespace

ModuleChoice chooseModule(const std::string& path, const std::string& bridge) {
  ModuleChoice choice;
  choice.path = path.empty() ? defaultNativeModule() : path;
  // The name is tried first, so "Gain.DLL" counts as a DLL even when no such file exists.
  choice.windows = endsWithDll(choice.path) || startsWithMz(choice.path);
  choice.bridge = bridge;
  return choice;
}

std::unique_ptr<BlockEngine> startEngine(const ModuleChoice& module,
                                         const ChainSettings& settings,
                                         std::string& error) {
  if (module.windows) return startWineEngine(module.path, module.bridge, settings, error);
  return startNativeEngine(module.path, settings, error);
}

bool describeModule(const ModuleChoice& module, ModuleDescription& description,
                    std::string& error) {
  if (module.windows)
    return describeWindowsModule(module.path, module.bridge, description, error);
  return describeNativeModule(module.path, description, error);
}
