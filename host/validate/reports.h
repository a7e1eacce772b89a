// What `linkhost validate` reports of one run: the verdicts in the order
// the groups gave them, and what each group's process wrote of its own,
// as text for a terminal, as JSON and as JUnit XML.
#ifndef ZELM_HOST_VALIDATE_REPORTS_H
#define ZELM_HOST_VALIDATE_REPORTS_H

#include <cstdint>
#include <string>
#include <vector>

#include "host/validate/checks.h"

struct Verdict {
  std::string name;  // "group.check"
  CheckResult result;
  std::string detail;
  Measurements measurements = {};
};

// What a group's process wrote to its standard output and error (the
// module's own doings), kept apart from the report's stream.
struct GroupOutput {
  std::string group;
  std::string standardOutput;
  std::string standardError;
};

struct ValidationReport {
  std::string module;  // as the user named it
  int strictness = 5;
  std::uint32_t seed = 1;
  std::vector<Verdict> verdicts;
  std::vector<GroupOutput> outputs;  // only the groups that wrote anything
  // The checks an exclusion took out, each with the result it came with
  // (skip: its group did not run) and the exclusion's reason as the detail.
  std::vector<Verdict> excluded;
};

// Each check counts once, by its result.
struct Counts {
  int passed = 0, failed = 0, crashed = 0, timedOut = 0, skipped = 0;
  int notPassed() const { return failed + crashed + timedOut; }
};
Counts countOf(const std::vector<Verdict>& verdicts);

// folded: one line per group, a failed group's failures unfolded under it;
// failures: only the failures; everyCheck: one line per check. The summary
// line comes last in each; `colour` tints the results.
enum class TextLayout { folded, failures, everyCheck };
std::string textReport(const ValidationReport& report, bool colour,
                       TextLayout layout = TextLayout::everyCheck);
// One module's report is a document of its own; several are one document
// (or test suite) each inside one whole.
std::string jsonReport(const ValidationReport& report);
std::string jsonReport(const std::vector<ValidationReport>& reports);
std::string junitReport(const ValidationReport& report);
std::string junitReport(const std::vector<ValidationReport>& reports);

#endif
