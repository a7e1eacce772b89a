// linkhost.exe's side of validate_platform.h: every group in a process of
// its own in a job object (group_process_win32.h). A native module cannot
// be loaded on Windows, and the replays and comparisons of sequences are
// linkhost's on Linux: linkhost.exe refuses them before it runs.
#include "host/system/command_status.h"
#include "host/system/exit_status.h"
#include "host/validate/binary_tables.h"
#include "host/validate/group_process_win32.h"
#include "host/validate/validate_platform.h"

int refusalToLoad(const ValidateOptions& options) {
  if (classifyModuleFile(options.module).kind == ModuleFileKind::pe) return exitOk;
  return usageFailed(options.module +
                     " is not a Windows DLL: linkhost.exe loads only a 32-bit Windows "
                     "DLL; a native module is checked by linkhost on Linux");
}

void prepareGroupProcesses() {}

void runGroupApart(const CheckGroup& group, const ValidateOptions& options,
                   ValidationReport& report) {
  runGroupInJob(group, options, report.verdicts, report.outputs);
}

int runInsteadOfChecks(const ValidateOptions&) {
  return usageFailed(
      "--replay and --against are linkhost's on Linux: linkhost.exe runs the checks");
}

bool saveFailureOf(const ValidateOptions&, ValidationReport&, ReportFile&, std::string&) {
  return true;
}
