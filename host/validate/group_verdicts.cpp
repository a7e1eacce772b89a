/*
 * Turns a group's reports into the caller's verdicts. record and started follow the group as it
 * runs; completed or ended then closes it, adding a verdict for each selected declared check that
 * never reported and one for the group. It is to be closed once: a second close would add those
 * verdicts again.
 */
#include "host/validate/group_verdicts.h"

#include <algorithm>
#include <cstring>

#include "host/validate/check_selection.h"

GroupVerdicts::GroupVerdicts(const CheckGroup& group, const std::string& only,
                             std::vector<Verdict>& verdicts)
    : group(group), only(only), verdicts(verdicts) {}

void GroupVerdicts::record(const std::string& name, CheckResult result,
                           const std::string& detail, const Measurements& measurements) {
  reported.push_back(name);
  // The dot belongs to the prefix: for a group `lock`, `lock.wait` moves lastReported and
  // `locks.wait` does not.
  if (name.compare(0, std::strlen(group.name) + 1, std::string(group.name) + ".") == 0)
    lastReported = name;
  if (checkSelected(only, name)) verdicts.push_back({name, result, detail, measurements});
}

void GroupVerdicts::started(const std::string& check) { lastStarted = check; }

void GroupVerdicts::completed() {
  owedChecks(CheckResult::fail,
             "never reported, though the group reported that it ran to its end");
  if (checkSelected(only, completion()))
    verdicts.push_back({completion(), CheckResult::pass, ""});
}

void GroupVerdicts::ended(CheckResult verdict, const std::string& ending,
                          const std::string& operation, std::string check) {
  if (check.empty()) check = lastStarted;
  if (check == lastReported) check.clear();
  // With `g.b` started, `g.a` reported last and the operation `process`, the ending `crashed`
  // becomes "crashed during process, in g.b, after g.a".
  std::string where;
  if (!operation.empty()) where += " during " + operation;
  if (!check.empty()) where += (where.empty() ? " in " : ", in ") + check;
  where += where.empty() ? " " : ", ";
  where += lastReported.empty() ? "before its first check" : "after " + lastReported;
  // The checks a crashed or timed-out group never reported did not run to
  // their end: they are the group's crash or timeout, not failures.
  owedChecks(verdict, verdict == CheckResult::fail
                          ? "never reported: " + ending + where
                          : "never reported, as the group " + ending + where);
  // Added whatever `only` selects, unlike the pass in completed, so that a group cut short is not
  // passed over in silence.
  verdicts.push_back({completion(), verdict, ending + where});
}

std::string GroupVerdicts::completion() const {
  return std::string(group.name) + ".completes";
}

void GroupVerdicts::owedChecks(CheckResult verdict, const std::string& why) {
  for (const std::string& check : group.checks) {
    const std::string name = std::string(group.name) + "." + check;
    if (!checkSelected(only, name) ||
        std::find(reported.begin(), reported.end(), name) != reported.end())
      continue;
    verdicts.push_back({name, verdict, why});
  }
}
