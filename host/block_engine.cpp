/*
 * Sorts a module into Windows DLL or native, then runs or describes it accordingly. The choice is
 * made once, in chooseModule, and startEngine and describeModule branch on its flag without
 * looking at the file again. A native module's handler comes from nativeHandler and goes into a
 * LinkChain in this process; a DLL's path and bridge go to the Wine functions.
 */
#include "host/block_engine.h"

#include <sys/stat.h>

#include <cctype>
#include <fstream>

#include "host/module_loader.h"
#include "host/wine_bridge.h"

namespace {

class NativeEngine : public BlockEngine {
 public:
  bool runBlock(const double* const* inputs, std::int32_t frames, double* before,
                double* after, std::string&) override {
    chain.runBlock(inputs, frames, before, after);
    return true;
  }
  bool finish(std::string&) override { return true; }

  // Public so that startEngine can build it in place; blocks may run only after build has
  // succeeded.
  LinkChain chain;
};

bool endsWithDll(const std::string& path) {
  // On a shorter path size() - 4 would wrap around and substr would throw.
  if (path.size() < 4) return false;
  std::string extension = path.substr(path.size() - 4);
  // tolower is undefined for negative values, which bytes above 0x7F become where char is signed.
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
  return file.read(magic, 2) && magic[0] == 'M' && magic[1] == 'Z';
}

// The native module's handler, or null with a reason.
link_abi::LinkHandler* nativeHandler(const std::string& path, std::string& error) {
  LoadedModule module;
  if (!loadModule(path, module, error)) return nullptr;
  link_abi::LinkHandler* handler = module.factory();
  if (handler == nullptr)
    error = path + ": the factory " + factoryName + " returned no handler";
  return handler;
}

}  // namespace

ModuleChoice chooseModule(const std::string& path, const std::string& bridge) {
  ModuleChoice choice;
  choice.path = path;
  // The name is tried first, so a missing "x.dll" still counts as a DLL, while any other path that
  // cannot be read counts as native.
  choice.windows = endsWithDll(path) || startsWithMz(path);
  choice.bridge = bridge;
  return choice;
}

std::unique_ptr<BlockEngine> startEngine(const ModuleChoice& module,
                                         const ChainSettings& settings,
                                         std::string& error) {
  if (module.windows) return startWineEngine(module.path, module.bridge, settings, error);
  link_abi::LinkHandler* handler = nativeHandler(module.path, error);
  if (handler == nullptr) return nullptr;
  auto engine = std::make_unique<NativeEngine>();
  if (!engine->chain.build(handler, settings, error)) {
    error = module.path + ": " + error;
    return nullptr;
  }
  return engine;
}

bool describeModule(const ModuleChoice& module, ModuleDescription& description,
                    std::string& error) {
  if (module.windows)
    return describeWindowsModule(module.path, module.bridge, description, error);
  link_abi::LinkHandler* handler = nativeHandler(module.path, error);
  if (handler == nullptr) return false;
  if (describeHandler(handler, description, error)) return true;
  error = module.path + ": " + error;
  return false;
}
