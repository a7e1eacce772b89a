// Hosting a 32-bit Windows DLL from Linux: linkhost runs the Windows helper
// linkbridge.exe under Wine, which loads the DLL and runs the chain of links
// inside it, and exchanges raw blocks with it over pipes (see
// bridge_protocol.h).
//
// The helper is the one given with --bridge, else the one beside the DLL,
// else the one the win32 build puts in build/win32/ beside build/native/,
// else the one installed with linkhost (install_layout.h).
// Wine's prefix is the user's (WINEPREFIX, or Wine's default); WINEDEBUG and
// WINEDLLOVERRIDES quieten Wine unless the user has set them. A helper that
// fails to start, stops answering or exits with a failure is an error.
//
// A watchdog kills a helper that does not answer in time (see
// limitHelperAnswers), and an ending signal ends the conversation at once.
#ifndef ZELM_HOST_WINE_BRIDGE_H
#define ZELM_HOST_WINE_BRIDGE_H

#include <memory>
#include <string>

#include "host/block_engine.h"
#include "host/link_chain.h"
#include "host/module_description.h"

// How long the helper may take over each answer, and to exit at the end:
// `milliseconds` for all of them, or with 0 the defaults in
// subprocess.h. Set before the helper starts.
void limitHelperAnswers(int milliseconds);

std::unique_ptr<BlockEngine> startWineEngine(const std::string& dllPath,
                                             const std::string& bridgePath,
                                             const ChainSettings& settings,
                                             std::string& error);

bool describeWindowsModule(const std::string& dllPath, const std::string& bridgePath,
                           ModuleDescription& description, std::string& error);

#endif
