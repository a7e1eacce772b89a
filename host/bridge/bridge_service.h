// A hosting process's side of the bridge protocol (bridge_protocol.h) once
// it has read a describe or render request: the Windows helper runs it on a
// DLL under Wine, linkhost's child process on a native module. Both load
// the module themselves first, each in its own way.
#ifndef ZELM_HOST_BRIDGE_BRIDGE_SERVICE_H
#define ZELM_HOST_BRIDGE_BRIDGE_SERVICE_H

#include <cstdint>
#include <string>

#include "host/bridge/bridge_protocol.h"
#include "host/hosting/link_chain.h"
#include "host/hosting/module_loader.h"
#include "host/hosting/operation_record.h"

namespace bridge {

// A hosting process's exit statuses, the same for the native module's
// process and the Windows helper: an answer sent is exitAnswered, or
// exitRequestFailed when it was a failed reply; a helper not started by
// linkhost is exitNotByLinkhost; a module that crashed the helper is
// exitModuleCrashed; a conversation that broke off is exitProtocolError.
constexpr int exitAnswered = 0;
constexpr int exitRequestFailed = 1;
constexpr int exitNotByLinkhost = 2;
constexpr int exitModuleCrashed = 3;
constexpr int exitProtocolError = 4;

struct ServiceSettings {
  // How a reason names this process: "the Windows helper".
  std::string processName;
  // How it names the memory it has: "its 32-bit memory".
  std::string memoryName;
  // Where each call into the module names itself first; null: nowhere.
  OperationRecord* record = nullptr;
  // Says why the conversation broke off, where linkhost may read it.
  void (*complain)(const std::string& reason) = nullptr;
  // Maps `size` bytes of the file at the Linux path `path` for reading and
  // writing, shared with linkhost: the render's ring. Null, with why, when
  // it cannot.
  void* (*mapRing)(const std::string& path, std::size_t size,
                   std::string& error) = nullptr;
};

// Answers a describe or render request for the module whose factory is
// `factory`, loaded from `modulePath`, a render's blocks through the ring
// `ring` names; returns the process's exit status.
// The factory's own call is marked in the record as "CreateZelmLinkHandler".
int answerModuleRequest(std::uint32_t kind, link_abi::LinkHandlerFactory factory,
                        const std::string& modulePath, const ChainSettings& chain,
                        const RingRequest& ring, Stream& stream,
                        const ServiceSettings& service);

// Sends a failed reply carrying `reason`; always false.
bool failRequest(Stream& stream, const std::string& reason);

}  // namespace bridge

#endif
