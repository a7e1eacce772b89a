// One group of checks run apart from the validator, so that whatever the
// module does there (crash, hang, exit, throw, stop itself, take all the
// memory it can, garble the channel, leave processes behind) fails that
// group alone: each adds the group's verdicts (group_verdicts.h) and what
// the group wrote of its own, and a group that did not run to its end is a
// GROUP.completes that crashed, timed out or failed, saying how it ended
// and where. Neither adds a
// verdict once an ending signal came (interruption.h).
#ifndef ZELM_HOST_VALIDATE_GROUP_PROCESS_H
#define ZELM_HOST_VALIDATE_GROUP_PROCESS_H

#include <vector>

#include "host/validate/checks.h"
#include "host/validate/reports.h"
#include "host/validate/validate.h"

// In a child process of its own, its own session with nothing of the
// validator's but the channel (group_channel.h), ended with everything it
// started when it ends, outlasts its time limit or holds too much memory.
// The validator must be the subreaper of what the group leaves.
void runGroupInProcess(const CheckGroup& group, const ValidateOptions& options,
                       std::vector<Verdict>& verdicts, std::vector<GroupOutput>& outputs);

// A group of a DLL's checks, in a Windows helper of its own (wine_bridge.h);
// what the helper wrote, the DLL's output among it, is the group's output.
void runGroupInHelper(const CheckGroup& group, const ValidateOptions& options,
                      std::vector<Verdict>& verdicts, std::vector<GroupOutput>& outputs);

#endif
