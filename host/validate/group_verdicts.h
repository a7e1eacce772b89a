// A group's verdicts, from its own process or the Windows helper alike,
// held to the group's declared list (CheckGroup::checks): the selected
// ones are kept as they come; then, once the group has ended, every
// declared check that never reported shares GROUP.completes's verdict,
// which says whether the group ran to its end: crashed or timed out when
// its process did, else failed.
#ifndef ZELM_HOST_VALIDATE_GROUP_VERDICTS_H
#define ZELM_HOST_VALIDATE_GROUP_VERDICTS_H

#include <string>
#include <vector>

#include "host/validate/checks.h"
#include "host/validate/reports.h"

class GroupVerdicts : public CheckSink {
 public:
  // Only the checks that `only` selects (check_selection.h) are added to
  // `verdicts`.
  GroupVerdicts(const CheckGroup& group, const std::string& only,
                std::vector<Verdict>& verdicts);

  using CheckSink::record;
  void record(const std::string& name, CheckResult result, const std::string& detail,
              const Measurements& measurements) override;
  // The group said it begins `check`: where it was, should it end before
  // the check reports.
  void started(const std::string& check);

  // The group ran to its end and said so.
  void completed();
  // It did not: `verdict` (fail, crashed or timedOut) and `ending` say how
  // it ended ("crashed with ...", "timed out after ..."), `operation` and
  // `check` where it was (empty: not known; the check then is the one last
  // started).
  void ended(CheckResult verdict, const std::string& ending, const std::string& operation,
             std::string check);

 private:
  std::string completion() const;
  void owedChecks(CheckResult verdict, const std::string& why);

  const CheckGroup& group;
  std::string only;
  std::vector<Verdict>& verdicts;
  std::vector<std::string> reported;
  std::string lastReported;
  std::string lastStarted;
};

#endif
