// A group of checks run inside a Windows process that hosts the DLL, for a
// validator on the other end of the bridge protocol: the Windows helper
// under Wine for linkhost, and a group process of linkhost.exe. The
// request names the group (or a replay or comparison of sequences); the
// process answers that the module loaded, sends each verdict as it comes,
// and a last empty reply once the group has run to its end. The module's
// message boxes are answered at its import table, and a module that ends
// the process is said on standard error as the crash of the group it is.
#ifndef ZELM_HOST_VALIDATE_GROUP_SERVICE_WIN32_H
#define ZELM_HOST_VALIDATE_GROUP_SERVICE_WIN32_H

#include <string>

#include "contract/link_type_abi.h"
#include "host/bridge/bridge_protocol.h"

// Returns the process's exit status (bridge_service.h). `factory` is the
// loaded module's for a group that loads it, null for one that reads only
// its file. `complain` says a line on standard error, in the process's own
// name.
int serveGroupRequest(link_abi::LinkHandlerFactory factory, const std::string& modulePath,
                      const bridge::GroupRequest& request, bridge::Stream& stream,
                      void (*complain)(const std::string& message));

#endif
