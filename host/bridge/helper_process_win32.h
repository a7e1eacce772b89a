// What the Windows processes that host a DLL for a validator share: the
// Windows helper under Wine (linkbridge.exe, for linkhost) and the group
// processes of linkhost.exe. Each speaks the bridge protocol over a pipe,
// reports a crash of the module on standard error in words the validator
// reads back (crashWords), and ends with exitModuleCrashed.
#ifndef ZELM_HOST_BRIDGE_HELPER_PROCESS_WIN32_H
#define ZELM_HOST_BRIDGE_HELPER_PROCESS_WIN32_H

#include <windows.h>

#include <string>

#include "host/bridge/bridge_protocol.h"

namespace bridge {

// The protocol over two pipe handles. `peer` names the other side in the
// reasons of a failed transfer ("linkhost").
class HandleStream : public Stream {
 public:
  HandleStream(HANDLE input, HANDLE output, std::string peer = "linkhost")
      : input(input), output(output), peer(std::move(peer)) {}
  bool readAll(void* data, std::size_t size) override;
  bool writeAll(const void* data, std::size_t size) override;
  // A closed end is the peer's doing (it ended the conversation, or it is
  // gone); any other failure is the pipe's, and blames nobody.
  std::string whyFailed(bool reading) const override;
  DWORD lastError = 0;

 private:
  HANDLE input;
  HANDLE output;
  std::string peer;
};

// " (access violation)" for 0xC0000005, and the like for the exceptions
// and NTSTATUS codes a crashed process ends with; empty for another code.
std::string exceptionMeaning(DWORD code);

// Says on standard error, after `prefix` ("linkbridge: "), that the module
// crashed, with the exception and its address, and ends the process with
// `exitStatus`: the filter of a process that hosts a module.
void reportCrashesAs(const char* prefix, int exitStatus);

// Keeps the process's standard output for the protocol: the returned handle
// is the pipe, and the standard output everyone else sees, the C runtime's
// included, becomes standard error. Null when it cannot be kept.
HANDLE takeProtocolOutput();

}  // namespace bridge

#endif
