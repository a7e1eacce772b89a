// A native module whose every operation says where it is: the factory
// given here, and every handler and link it hands out, get tables of
// forwarding operations that write the operation's name ("AudioLink::
// Process") into an OperationRecord before calling the module's own, and
// clear it once it returns. So when the module ends its process in the
// middle of an operation, the process that started it can tell which.
//
// The forwarding operations make no call into the system, take no lock and
// allocate nothing, so the real-time checks count the module alone; they
// pass every argument and result on unchanged. Only a process that hosts
// one module uses this (a validator's group): the record and the module's
// own tables are kept process-wide. On Linux only, where a member operation
// is an ordinary function with the object first.
#ifndef ZELM_HOST_VALIDATE_TRACKED_TABLES_H
#define ZELM_HOST_VALIDATE_TRACKED_TABLES_H

#include "contract/link_type_abi.h"
#include "host/hosting/operation_record.h"

// A factory that calls `factory` and tracks what it makes in `record`.
// Call once per process, before the factory is first called.
link_abi::LinkHandlerFactory trackedFactory(link_abi::LinkHandlerFactory factory,
                                            OperationRecord* record);

#endif
