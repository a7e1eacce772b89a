/*
 * Runs a native module's links inside the calling process, or describes the module without running
 * it. Both entry points go through nativeHandler, which loads the file and calls its factory, so
 * each call asks the factory for a handler anew.
 */
#include "host/native_engine.h"

#include "host/module_loader.h"

namespace {

// Passes blocks straight to the chain. startNativeEngine must have built the chain first; after
// that neither method has a failure to report, so both leave the error text alone.
class NativeEngine : public BlockEngine {
 public:
  bool runBlock(const double* const* inputs, std::int32_t frames, double* before,
                double* after, std::string&) override {
    chain.runBlock(inputs, frames, before, after);
    return true;
  }
  bool finish(std::string&) override { return true; }

  LinkChain chain;
};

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

std::unique_ptr<BlockEngine> startNativeEngine(const std::string& path,
                                               const ChainSettings& settings,
                                               std::string& error) {
  link_abi::LinkHandler* handler = nativeHandler(path, error);
  if (handler == nullptr) return nullptr;
  auto engine = std::make_unique<NativeEngine>();
  if (!engine->chain.build(handler, settings, error)) {
    // The chain's own reason does not get the path from here until now; nativeHandler's failures
    // return earlier, without this prefix.
    error = path + ": " + error;
    return nullptr;
  }
  return engine;
}

bool describeNativeModule(const std::string& path, ModuleDescription& description,
                          std::string& error) {
  link_abi::LinkHandler* handler = nativeHandler(path, error);
  if (handler == nullptr) return false;
  // No record is passed, so the enterOperation calls inside do nothing.
  if (describeHandler(handler, description, error)) return true;
  error = path + ": " + error;
  return false;
}
