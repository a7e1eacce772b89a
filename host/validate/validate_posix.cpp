// linkhost's side of validate_platform.h: each group forked into a process
// of its own (group_process.h), a DLL's groups in the Windows helper under
// Wine, and the replays and comparisons of sequences.
#include <sys/prctl.h>

#include "host/bridge/wine_bridge.h"
#include "host/system/command_status.h"
#include "host/system/exit_status.h"
#include "host/validate/binary_tables.h"
#include "host/validate/group_process.h"
#include "host/validate/module_comparison.h"
#include "host/validate/replays.h"
#include "host/validate/validate_platform.h"

namespace {

bool endsWith(const std::string& text, const std::string& end) {
  return text.size() >= end.size() &&
         text.compare(text.size() - end.size(), end.size(), end) == 0;
}

bool isWindowsModule(const ValidateOptions& options) {
  return endsWith(options.module, ".dll") || endsWith(options.module, ".DLL");
}

}  // namespace

int refusalToLoad(const ValidateOptions& options) {
  std::string error;
  if (isWindowsModule(options) &&
      !canHostWindowsModule(options.module, options.bridge, error))
    return usageFailed(error);
  return exitOk;
}

void prepareGroupProcesses() {
  // What a group's process leaves behind becomes the validator's child, to
  // be ended with the group.
  prctl(PR_SET_CHILD_SUBREAPER, 1);
}

void runGroupApart(const CheckGroup& group, const ValidateOptions& options,
                   ValidationReport& report) {
  if (isWindowsModule(options) && group.loadsModule)
    runGroupInHelper(group, options, report.verdicts, report.outputs);
  else
    runGroupInProcess(group, options, report.verdicts, report.outputs);
}

int runInsteadOfChecks(const ValidateOptions& options) {
  const ModuleFileKindAndReason moduleFile = classifyModuleFile(options.module);
  if (moduleFile.kind != ModuleFileKind::elf && moduleFile.kind != ModuleFileKind::pe)
    return usageFailed(moduleFile.reason);
  if (!options.replay.empty()) return replaySequence(options);
  const ModuleFileKindAndReason old = classifyModuleFile(options.against);
  if (old.kind != ModuleFileKind::elf && old.kind != ModuleFileKind::pe)
    return usageFailed(old.reason);
  return compareModules(options);
}

bool saveFailureOf(const ValidateOptions& options, ValidationReport& report,
                   ReportFile& file, std::string& error) {
  return saveSequenceFailure(options, report, file, error);
}
