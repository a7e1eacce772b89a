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
// limitHelperAnswers in hosting_session.h), and an ending signal ends the
// conversation at once.
#ifndef ZELM_HOST_BRIDGE_WINE_BRIDGE_H
#define ZELM_HOST_BRIDGE_WINE_BRIDGE_H

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "host/bridge/bridge_protocol.h"
#include "host/bridge/hosting_session.h"
#include "host/hosting/block_engine.h"
#include "host/hosting/link_chain.h"
#include "host/hosting/module_description.h"

std::unique_ptr<BlockEngine> startWineEngine(const std::string& dllPath,
                                             const std::string& bridgePath,
                                             const ChainSettings& settings,
                                             std::string& error);

bool describeWindowsModule(const std::string& dllPath, const std::string& bridgePath,
                           ModuleDescription& description, std::string& error);

// False, with why, when no helper for the DLL is found or Wine is not on
// PATH: nothing of the DLL could run.
bool canHostWindowsModule(const std::string& dllPath, const std::string& bridgePath,
                          std::string& error);

// Each verdict of a group as the helper sends it: the check's name, its
// result (bridge::verdictPass, verdictFail or verdictSkip), the detail and
// what the check measured.
using VerdictReceiver =
    std::function<void(const std::string& check, std::uint32_t result,
                       const std::string& detail, const bridge::NamedNumbers& measured)>;

// Runs one group of the validator's checks on the DLL in a helper of its
// own; each verdict goes to `receive` as the helper sends it. Wine's start and
// the DLL's loading have the helper's usual limit for a first answer; the
// group itself then has `groupMilliseconds`, after which the helper is
// killed. A DLL that does not load is the failed check GROUP.load. True
// when the group ran to its end; else false with how it ended ("crashed
// with exception 0xC0000005 (access violation) at 0x...", "timed out after
// 20 s": it begins with "crashed" or "timed out") in `ending`, the helper
// killed and reaped. The group has run to its end only when the helper's
// last reply came: an end of its output, a garbled reply or any exit
// before it, with status 0 too, is a crash. An
// ending signal ends the group at once, as a failure with an empty `ending`.
// `helperOutput` gets the start (4 KB) of what the helper wrote to its
// standard error, the DLL's own output included (the helper's standard
// output is the protocol's): it never reaches linkhost's own streams.
// Each block reply (bridge::compareSequencesGroup's) goes to `receiveBlock`
// when one is given; without one, a block reply is a garbled answer.
using BlockReceiver = std::function<void(const std::vector<unsigned char>& payload)>;
bool runWindowsCheckGroup(const std::string& dllPath, const std::string& bridgePath,
                          const bridge::GroupRequest& request, int groupMilliseconds,
                          const VerdictReceiver& receive, std::string& ending,
                          std::string& helperOutput,
                          const BlockReceiver& receiveBlock = nullptr);

#endif
