// Where linkhost's blocks run through the chain of links: in this process,
// for a native module, or in the Windows helper under Wine, for a DLL.
#ifndef ZELM_HOST_BLOCK_ENGINE_H
#define ZELM_HOST_BLOCK_ENGINE_H

#include <cstdint>
#include <memory>
#include <string>

#include "host/link_chain.h"
#include "host/module_description.h"

class BlockEngine {
 public:
  virtual ~BlockEngine() = default;
  // As LinkChain::runBlock, but may fail, with a reason.
  virtual bool runBlock(const double* const* inputs, std::int32_t frames, double* before,
                        double* after, std::string& error) = 0;
  // Ends the render; false, with a reason, when the engine failed at its end.
  virtual bool finish(std::string& error) = 0;
};

// Where the module is and how to host it.
struct ModuleChoice {
  std::string path;
  bool windows = false;  // a DLL, hosted through the helper
  std::string bridge;    // the helper for a DLL, when given on the command line
};

// A DLL by its name or its first bytes; anything else is a native module.
ModuleChoice chooseModule(const std::string& path, const std::string& bridge);

// Both fail, with a one-line reason, when the module does not load, lacks
// the factory, or the factory returns no handler.
std::unique_ptr<BlockEngine> startEngine(const ModuleChoice& module,
                                         const ChainSettings& settings,
                                         std::string& error);
bool describeModule(const ModuleChoice& module, ModuleDescription& description,
                    std::string& error);

#endif
