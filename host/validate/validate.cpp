#include "host/validate/validate.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "host/system/colour.h"
#include "host/system/command_status.h"
#include "host/system/exit_status.h"
#include "host/system/interruption.h"
#include "host/system/pending_file.h"
#include "host/system/printable_text.h"
#include "host/system/report_file.h"
#include "host/system/standard_streams.h"
#include "host/validate/binary_tables.h"
#include "host/validate/check_descriptions.h"
#include "host/validate/check_selection.h"
#include "host/validate/checks.h"
#include "host/validate/reports.h"
#include "host/validate/validate_platform.h"

namespace {

bool excludedWhole(const CheckGroup& group, const ValidateOptions& options);

// exitOk when the module can be validated at all; else the usage error,
// said on standard error. The file is classified before anything opens, reads or loads
// it: a FIFO would block the opening, a device give bytes for ever. Whether
// the module can be loaded (a DLL on Linux needs the Windows helper) is
// asked only when a selected group loads it.
int refusalOf(const ValidateOptions& options) {
  const ModuleFileKindAndReason moduleFile = classifyModuleFile(options.module);
  if (moduleFile.kind != ModuleFileKind::elf && moduleFile.kind != ModuleFileKind::pe)
    return usageFailed(moduleFile.reason);
  bool runsModule = false;
  for (const CheckGroup& group : checkGroups())
    runsModule =
        runsModule ||
        (group.loadsModule && groupSelected(options.only, group.name) &&
         options.strictness >= group.fromStrictness && !excludedWhole(group, options));
  return runsModule ? refusalToLoad(options) : exitOk;
}

// The line that shows, on a terminal, how far a run has come; it is
// rewritten in place and wiped before the report, and never written where
// standard error is not a terminal.
class ProgressLine {
 public:
  explicit ProgressLine(bool wanted) : enabled(wanted && isatty(STDERR_FILENO) != 0) {
    const char* term = std::getenv("TERM");
    plainTerminal = term == nullptr || std::strcmp(term, "dumb") == 0;
  }
  ~ProgressLine() { wipe(); }

  void show(const std::string& module, const std::string& group, std::size_t done,
            std::size_t total) {
    if (!enabled) return;
    const long seconds = long(std::chrono::duration_cast<std::chrono::seconds>(
                                  std::chrono::steady_clock::now() - started)
                                  .count());
    char elapsed[32];
    std::snprintf(elapsed, sizeof elapsed, "%ld:%02ld", seconds / 60, seconds % 60);
    const std::string line = "validating " + terminalText(module) + ": " + group + "  " +
                             std::to_string(done) + "/" + std::to_string(total) +
                             " checks  " + elapsed + " elapsed";
    writeLine("\r" + line + erased(drawn > line.size() ? drawn - line.size() : 0));
    drawn = line.size();
  }

  void wipe() {
    if (drawn == 0) return;
    writeLine("\r" + erased(drawn) + "\r");
    drawn = 0;
  }

 private:
  // A terminal that knows no control sequences (TERM=dumb) is wiped with spaces.
  std::string erased(std::size_t columns) const {
    if (columns == 0) return "";
    if (!plainTerminal) return "\x1b[K";
    return std::string(columns, ' ') + std::string(columns, '\b');
  }
  static void writeLine(const std::string& text) {
    // What does not get out is lost: the line is no report.
    if (write(STDERR_FILENO, text.data(), text.size()) < 0) return;
  }

  bool enabled;
  bool plainTerminal = false;
  std::size_t drawn = 0;
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
};

bool runsAtAll(const CheckGroup& group, const ValidateOptions& options) {
  return groupSelected(options.only, group.name) &&
         options.strictness >= group.fromStrictness;
}

// The selected checks of a group that runs, its own GROUP.completes with
// them: what the progress line counts.
std::vector<std::string> selectedChecks(const CheckGroup& group,
                                        const ValidateOptions& options) {
  std::vector<std::string> names;
  for (const std::string& check : group.checks)
    names.push_back(std::string(group.name) + "." + check);
  names.push_back(std::string(group.name) + ".completes");
  std::vector<std::string> selected;
  for (const std::string& name : names)
    if (checkSelected(options.only, name)) selected.push_back(name);
  return selected;
}

// Whether every selected check of the group is excluded: it need not run.
// A group none of whose declared checks is selected still runs, for the
// verdicts it may give beyond them (GROUP.load).
bool excludedWhole(const CheckGroup& group, const ValidateOptions& options) {
  const std::vector<std::string> selected = selectedChecks(group, options);
  if (selected.empty() || options.exclusions.empty()) return false;
  for (const std::string& name : selected)
    if (exclusionOf(options.exclusions, name) == nullptr) return false;
  return true;
}

// The verdicts from `first` on that an exclusion takes out move to the
// report's excluded ones.
void setExcludedAside(const ValidateOptions& options, std::size_t first,
                      ValidationReport& report) {
  std::vector<Verdict> kept(report.verdicts.begin(), report.verdicts.begin() + first);
  for (std::size_t i = first; i < report.verdicts.size(); ++i) {
    Verdict& verdict = report.verdicts[i];
    if (const Exclusion* exclusion = exclusionOf(options.exclusions, verdict.name))
      report.excluded.push_back({verdict.name, verdict.result, exclusion->reason});
    else
      kept.push_back(verdict);
  }
  report.verdicts = kept;
}

// Every selected group in turn, until an ending signal comes; a group
// below the strictness is a skipped GROUP.completes.
void runSelectedGroups(const ValidateOptions& options, ValidationReport& report) {
  prepareGroupProcesses();
  ProgressLine progress(!options.quiet && !options.json);
  std::size_t done = 0, total = 0;
  for (const CheckGroup& group : checkGroups())
    if (runsAtAll(group, options) && !excludedWhole(group, options))
      total += selectedChecks(group, options).size();
  for (const CheckGroup& group : checkGroups()) {
    if (endingSignal() != 0) break;
    if (!groupSelected(options.only, group.name)) continue;
    const std::size_t first = report.verdicts.size();
    if (options.strictness < group.fromStrictness) {
      if (checkSelected(options.only, std::string(group.name) + ".completes"))
        report.verdicts.push_back(
            {std::string(group.name) + ".completes", CheckResult::skip,
             "runs from strictness " + std::to_string(group.fromStrictness)});
    } else if (excludedWhole(group, options)) {
      for (const std::string& name : selectedChecks(group, options))
        report.excluded.push_back(
            {name, CheckResult::skip, exclusionOf(options.exclusions, name)->reason});
    } else {
      progress.show(options.module, group.name, done, total);
      done += selectedChecks(group, options).size();
      runGroupApart(group, options, report);
    }
    setExcludedAside(options, first, report);
  }
}

// The report files the options name, created before any group runs.
struct ReportFiles {
  ReportFile json;
  ReportFile junit;
  ReportFile failure;  // --save-failure
};

TextLayout textLayout(const ValidateOptions& options) {
  return options.quiet     ? TextLayout::failures
         : options.verbose ? TextLayout::everyCheck
                           : TextLayout::folded;
}

// Each module's report in a section of its own, under a line naming it,
// when there are several.
std::string textReports(const ValidateOptions& options,
                        const std::vector<ValidationReport>& reports, bool colour) {
  std::string text;
  for (const ValidationReport& report : reports) {
    if (reports.size() > 1 && textLayout(options) != TextLayout::failures)
      text += (text.empty() ? "" : "\n") + std::string("== ") +
              terminalText(report.module) + "\n";
    text += textReport(report, colour, textLayout(options));
  }
  return text;
}

// The report files, then standard output: the JSON with --json, else the
// text report. Returns the exit status of the writing: 0 when every report
// got out, exitFailed when one did not, 128 + n when a reader that went
// away ended the run as SIGPIPE would.
int writeReports(const ValidateOptions& options,
                 const std::vector<ValidationReport>& reports, ReportFiles& files) {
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
  writeFile(files.json, jsonReport(reports));
  writeFile(files.junit, junitReport(reports));
  int shown = exitOk;
  if (options.json) {
    shown = writeReport(STDOUT_FILENO, jsonReport(reports), writtenFiles);
  } else {
    const bool colour = colourWanted(options.colour, STDOUT_FILENO);
    shown =
        writeReport(STDOUT_FILENO, textReports(options, reports, colour), writtenFiles);
  }
  if (shown > exitUsage) return shown;
  return written && shown == exitOk ? exitOk : exitFailed;
}

// `validate --list`: the checks, as text or JSON, no module needed.
int listChecks(const ValidateOptions& options) {
  std::string error;
  ReportFile json;
  if (!json.create(options.jsonFile, error)) return commandFailed(error);
  std::string written;
  if (json.wanted()) {
    if (!json.write(checkListJson(), error)) return commandFailed(error);
    written = json.target();
  }
  if (options.quiet && !options.json) return exitOk;
  return writeReport(STDOUT_FILENO, options.json ? checkListJson() : checkListText(),
                     written);
}

}  // namespace

int runValidation(const ValidateOptions& givenOptions) {
  if (givenOptions.list) return listChecks(givenOptions);
  ValidateOptions options = givenOptions;
  if (!options.replay.empty() || !options.against.empty())
    return runInsteadOfChecks(options);
  std::string error;
  if (!options.excludeFile.empty() &&
      !readExclusions(options.excludeFile, options.exclusions, error))
    return usageFailed(error);
  // Every module is looked at before any runs: a run that cannot check
  // them all checks none.
  for (const std::string& module : givenOptions.modules) {
    options.module = module;
    if (const int refusal = refusalOf(options); refusal != exitOk) return refusal;
  }
  ReportFiles files;
  if (!files.json.create(options.jsonFile, error) ||
      !files.junit.create(options.junit, error) ||
      !files.failure.create(options.saveFailure, error))
    return commandFailed(error);
  std::vector<ValidationReport> reports;
  bool failed = false;
  for (const std::string& module : givenOptions.modules) {
    options.module = module;
    ValidationReport report;
    report.module = module;
    report.strictness = options.strictness;
    report.seed = options.seed;
    runSelectedGroups(options, report);
    if (endingSignal() != 0) return exitStatusForSignal(endingSignal());
    if (report.verdicts.empty() && report.excluded.empty())
      return usageFailed("no check matches --only " + options.only);
    // --save-failure is given with one module only.
    if (files.failure.wanted() && !saveFailureOf(options, report, files.failure, error))
      return commandFailed(error);
    if (endingSignal() != 0) return exitStatusForSignal(endingSignal());
    failed = failed || countOf(report.verdicts).notPassed() > 0;
    reports.push_back(std::move(report));
  }
  // Every write is checked: a report that did not get out is no success.
  const int written = writeReports(options, reports, files);
  if (written != exitOk) return written;
  return failed ? exitFailed : exitOk;
}
