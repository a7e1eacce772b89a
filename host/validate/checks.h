// The behavioural checks of a module of the "audio" link type, written
// against the contract alone, so they hold any module that keeps it: ours,
// a rebuild, or another implementation.
//
// The checks come in groups; `linkhost validate` runs each group in a
// process of its own, so a module that crashes or hangs ends that group
// only. A check is named "group.check".
#ifndef ZELM_HOST_VALIDATE_CHECKS_H
#define ZELM_HOST_VALIDATE_CHECKS_H

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "contract/link_type_abi.h"

// A check passes, fails or is skipped. Crashed and timed out are no
// check's own: the validator gives them to the checks of a group whose
// process crashed or outlasted its time limit (group_verdicts.h).
enum class CheckResult { pass, fail, skip, crashed, timedOut };

// What a check measured, for the JSON report: each number named with its
// unit, as the report keys it ("max_ns"), in the order the check gives them.
using Measurements = std::vector<std::pair<std::string, double>>;

// Where a group's verdicts go, as they come, so that a group ended by a
// crash keeps the verdicts it gave before.
class CheckSink {
 public:
  virtual void record(const std::string& name, CheckResult result,
                      const std::string& detail, const Measurements& measurements) = 0;
  void record(const std::string& name, CheckResult result, const std::string& detail) {
    record(name, result, detail, {});
  }

 protected:
  ~CheckSink() = default;
};

struct CheckSettings {
  int strictness = 5;
  std::uint32_t seed = 1;
  std::string modulePath;
  // How long a group that runs for a set time runs (runsForDuration).
  int durationMilliseconds = 60000;
};

struct CheckGroup {
  const char* name;
  int fromStrictness;  // the group runs at this strictness and above
  bool loadsModule;    // else it reads the file only, and is given no factory
  void (*run)(link_abi::LinkHandlerFactory factory, const CheckSettings& settings,
              CheckSink& sink);
  // It runs for CheckSettings::durationMilliseconds, and may take that
  // much longer than a group that does not.
  bool runsForDuration = false;
  // Every check the group reports when it runs to its end, in the order it
  // reports them, each without the "group." prefix. The runner holds a
  // group to this list: a check that never reported is not a pass. The
  // runner's own verdicts (GROUP.completes, GROUP.load) are not listed.
  std::vector<std::string> checks = {};
};

const std::vector<CheckGroup>& checkGroups();

// A sample as a check's detail shows it: its value, read back exactly, and
// its bits.
std::string doubleText(double value);

#endif
