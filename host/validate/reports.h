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
};

// Each check counts once, by its result.
struct Counts {
  int passed = 0, failed = 0, crashed = 0, timedOut = 0, skipped = 0;
  int notPassed() const { return failed + crashed + timedOut; }
};
Counts countOf(const std::vector<Verdict>& verdicts);

// One line per check, then the summary line; `colour` tints the results.
std::string textReport(const ValidationReport& report, bool colour);
std::string jsonReport(const ValidationReport& report);
std::string junitReport(const ValidationReport& report);

#endif
