// One group of checks run apart from linkhost.exe, as group_process.h runs
// one on Linux: in a process of its own, the program started again with
// the group's name (runGroupChild serves it there), the only process of a
// job object that kills whatever is in it when closed. Its verdicts come
// back over a pipe in the bridge protocol's replies; a group that did not
// run to its end is a GROUP.completes that crashed (its process ended
// early: the exception said, or its NTSTATUS named) or timed out (wall
// clock, from the module's loading on), and the job is terminated, with
// every process the module started. Ctrl-C terminates every job at once
// (interruption.h); no verdict is added then.
#ifndef ZELM_HOST_VALIDATE_GROUP_PROCESS_WIN32_H
#define ZELM_HOST_VALIDATE_GROUP_PROCESS_WIN32_H

#include <string>
#include <vector>

#include "host/validate/checks.h"
#include "host/validate/reports.h"
#include "host/validate/validate.h"

// The argument that makes linkhost.exe a group's process: `linkhost.exe
// --run-group GROUP`, the request on its standard input.
constexpr char runGroupArgument[] = "--run-group";

void runGroupInJob(const CheckGroup& group, const ValidateOptions& options,
                   std::vector<Verdict>& verdicts, std::vector<GroupOutput>& outputs);

// The group's process: reads the request, loads the DLL when the group
// loads it, runs the group and answers. Returns the process's exit status.
int runGroupChild(const std::string& group);

#endif
