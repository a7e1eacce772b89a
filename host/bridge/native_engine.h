// A native module hosted in a child process of linkhost's: a copy of
// linkhost that loads the module and runs the chain of links, and answers
// over a pair of pipes in the bridge protocol, as the Windows helper does
// for a DLL (hosting_session.h). Whatever the module does (crash, exit,
// exec, change directory, ignore or block signals, write to standard
// output) stays in that process; linkhost says how it ended and during
// which of the module's operations.
#ifndef ZELM_HOST_BRIDGE_NATIVE_ENGINE_H
#define ZELM_HOST_BRIDGE_NATIVE_ENGINE_H

#include <memory>
#include <string>

#include "host/hosting/block_engine.h"
#include "host/hosting/link_chain.h"
#include "host/hosting/module_description.h"

// Both fail, with a one-line reason, when the module does not load, lacks
// the factory, the factory returns no handler, or the module's process
// ends before it has answered.
std::unique_ptr<BlockEngine> startNativeEngine(const std::string& path,
                                               const ChainSettings& settings,
                                               std::string& error);
bool describeNativeModule(const std::string& path, ModuleDescription& description,
                          std::string& error);

#endif
