// Which module linkhost hosts, and how: a native module in a child process
// of linkhost's, a DLL through the Windows helper.
#ifndef ZELM_HOST_BRIDGE_MODULE_CHOICE_H
#define ZELM_HOST_BRIDGE_MODULE_CHOICE_H

#include <memory>
#include <string>

#include "host/hosting/block_engine.h"
#include "host/hosting/link_chain.h"
#include "host/hosting/module_description.h"

// Where the module is and how to host it.
struct ModuleChoice {
  std::string path;
  bool windows = false;  // a DLL, hosted through the helper
  std::string bridge;    // the helper for a DLL, when given on the command line
};

// A DLL by its name or its first bytes; anything else is a native module.
// An empty path is the native module linkhost comes with: beside it, or in
// its install tree.
ModuleChoice chooseModule(const std::string& path, const std::string& bridge);

// Both fail, with a one-line reason, when the module does not load, lacks
// the factory, or the factory returns no handler.
std::unique_ptr<BlockEngine> startEngine(const ModuleChoice& module,
                                         const ChainSettings& settings,
                                         std::string& error);
bool describeModule(const ModuleChoice& module, ModuleDescription& description,
                    std::string& error);

#endif
