// A native module hosted in this process: the chain of links runs here.
#ifndef ZELM_HOST_NATIVE_ENGINE_H
#define ZELM_HOST_NATIVE_ENGINE_H

#include <memory>
#include <string>

#include "host/block_engine.h"
#include "host/link_chain.h"
#include "host/module_description.h"

// Both fail, with a one-line reason, when the module does not load, lacks
// the factory, or the factory returns no handler.
std::unique_ptr<BlockEngine> startNativeEngine(const std::string& path,
                                               const ChainSettings& settings,
                                               std::string& error);
bool describeNativeModule(const std::string& path, ModuleDescription& description,
                          std::string& error);

#endif
