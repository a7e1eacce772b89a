#include "host/validate/validate.h"

#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "host/bridge/wine_bridge.h"
#include "host/system/colour.h"
#include "host/system/command_status.h"
#include "host/system/exit_status.h"
#include "host/system/interruption.h"
#include "host/system/pending_file.h"
#include "host/system/report_file.h"
#include "host/system/standard_streams.h"
#include "host/system/subprocess.h"
#include "host/validate/binary_tables.h"
#include "host/validate/check_selection.h"
#include "host/validate/checks.h"
#include "host/validate/group_process.h"
#include "host/validate/module_comparison.h"
#include "host/validate/replays.h"
#include "host/validate/reports.h"

namespace {

bool endsWith(const std::string& text, const std::string& end) {
  return text.size() >= end.size() &&
         text.compare(text.size() - end.size(), end.size(), end) == 0;
}

bool isWindowsModule(const ValidateOptions& options) {
  return endsWith(options.module, ".dll") || endsWith(options.module, ".DLL");
}

// exitOk when the module can be validated at all; else the usage error,
// said on standard error. The file is classified before anything opens, reads or loads
// it: a FIFO would block the opening, a device give bytes for ever. A DLL needs the
// Windows helper only when a selected group loads it.
int refusalOf(const ValidateOptions& options) {
  const ModuleFileKindAndReason moduleFile = classifyModuleFile(options.module);
  if (moduleFile.kind != ModuleFileKind::elf && moduleFile.kind != ModuleFileKind::pe)
    return usageFailed(moduleFile.reason);
  bool runsModule = false;
  for (const CheckGroup& group : checkGroups())
    runsModule =
        runsModule || (group.loadsModule && groupSelected(options.only, group.name) &&
                       options.strictness >= group.fromStrictness);
  std::string error;
  if (isWindowsModule(options) && runsModule &&
      !canHostWindowsModule(options.module, options.bridge, error))
    return usageFailed(error);
  return exitOk;
}

// Every selected group in turn, until an ending signal comes; a group
// below the strictness is a skipped GROUP.completes.
void runSelectedGroups(const ValidateOptions& options, ValidationReport& report) {
  // What a group's process leaves behind becomes the validator's child, to
  // be ended with the group.
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  const bool windowsModule = isWindowsModule(options);
  for (const CheckGroup& group : checkGroups()) {
    if (endingSignal() != 0) break;
    if (!groupSelected(options.only, group.name)) continue;
    if (options.strictness < group.fromStrictness) {
      if (checkSelected(options.only, std::string(group.name) + ".completes"))
        report.verdicts.push_back(
            {std::string(group.name) + ".completes", CheckResult::skip,
             "runs from strictness " + std::to_string(group.fromStrictness)});
      continue;
    }
    if (windowsModule && group.loadsModule)
      runGroupInHelper(group, options, report.verdicts, report.outputs);
    else
      runGroupInProcess(group, options, report.verdicts, report.outputs);
  }
}

// The report files the options name, created before any group runs.
struct ReportFiles {
  ReportFile json;
  ReportFile junit;
  ReportFile failure;  // --save-failure
};

// "linkhost: 3 of 40 checks failed: a.b, c.completes (crashed), c.d
// (crashed)": what a quiet run says of the checks that did not pass.
std::string failuresLine(const ValidationReport& report) {
  const Counts counts = countOf(report.verdicts);
  std::string names;
  for (const Verdict& verdict : report.verdicts) {
    if (verdict.result == CheckResult::pass || verdict.result == CheckResult::skip)
      continue;
    names += (names.empty() ? "" : ", ") + verdict.name;
    if (verdict.result == CheckResult::crashed) names += " (crashed)";
    if (verdict.result == CheckResult::timedOut) names += " (timed out)";
  }
  return std::to_string(counts.notPassed()) + " of " +
         std::to_string(report.verdicts.size()) + " checks failed: " + names;
}

// The report files, then standard output: the JSON with --json, else the
// text report unless the run is quiet. Returns the exit status of the
// writing: 0 when every report got out, exitFailed when one did not, 128 +
// n when a reader that went away ended the run as SIGPIPE would.
int writeReports(const ValidateOptions& options, const ValidationReport& report,
                 ReportFiles& files) {
  std::string error;
  bool written = true;
  std::string writtenFiles;
  const auto writeFile = [&](ReportFile& file, const std::string& text) {
    if (!file.wanted()) return;
    if (file.write(text, error)) {
      writtenFiles += (writtenFiles.empty() ? "" : ", ") + file.target();
    } else {
      commandFailed(error);
      written = false;
    }
  };
  writeFile(files.json, jsonReport(report));
  writeFile(files.junit, junitReport(report));
  int shown = exitOk;
  if (options.json) {
    shown = writeReport(STDOUT_FILENO, jsonReport(report), writtenFiles);
  } else if (!options.quiet) {
    const bool colour = colourWanted(options.colour, STDOUT_FILENO);
    shown = writeReport(STDOUT_FILENO, textReport(report, colour), writtenFiles);
  }
  if (shown > exitUsage) return shown;
  if (options.quiet && countOf(report.verdicts).notPassed() > 0)
    commandFailed(failuresLine(report));
  return written && shown == exitOk ? exitOk : exitFailed;
}

}  // namespace

int runValidation(const ValidateOptions& options) {
  const ModuleFileKindAndReason moduleFile = classifyModuleFile(options.module);
  if (!options.replay.empty() || !options.against.empty()) {
    if (moduleFile.kind != ModuleFileKind::elf && moduleFile.kind != ModuleFileKind::pe)
      return usageFailed(moduleFile.reason);
    if (!options.replay.empty()) return replaySequence(options);
    const ModuleFileKindAndReason old = classifyModuleFile(options.against);
    if (old.kind != ModuleFileKind::elf && old.kind != ModuleFileKind::pe)
      return usageFailed(old.reason);
    return compareModules(options);
  }
  if (const int refusal = refusalOf(options); refusal != exitOk) return refusal;
  std::string error;
  ReportFiles files;
  if (!files.json.create(options.jsonFile, error) ||
      !files.junit.create(options.junit, error) ||
      !files.failure.create(options.saveFailure, error))
    return commandFailed(error);
  ValidationReport report;
  report.module = options.module;
  report.strictness = options.strictness;
  report.seed = options.seed;
  runSelectedGroups(options, report);
  if (endingSignal() != 0) return exitStatusForSignal(endingSignal());
  if (report.verdicts.empty())
    return usageFailed("no check matches --only " + options.only);
  if (files.failure.wanted() &&
      !saveSequenceFailure(options, report, files.failure, error))
    return commandFailed(error);
  if (endingSignal() != 0) return exitStatusForSignal(endingSignal());
  // Every write is checked: a report that did not get out is no success.
  const int written = writeReports(options, report, files);
  if (written != exitOk) return written;
  return countOf(report.verdicts).notPassed() == 0 ? exitOk : exitFailed;
}
