// Which groups and checks a run of `linkhost validate --only PATTERN
// --exclude PATTERN` takes. PATTERN is a glob over check names
// ("group.check"); a check is selected when the glob matches its name or
// its group's name, and an empty pattern selects everything. An exclusion
// takes a check out by the same rule.
#ifndef ZELM_HOST_VALIDATE_CHECK_SELECTION_H
#define ZELM_HOST_VALIDATE_CHECK_SELECTION_H

#include <string>
#include <vector>

// Whether the group is to run: true when the pattern could match the group
// or one of its checks, as far as the pattern's literal start tells. Which
// of its verdicts are kept is checkSelected's to say.
bool groupSelected(const std::string& only, const std::string& group);

bool checkSelected(const std::string& only, const std::string& check);

// A known failure a team accepts: the checks PATTERN matches are left out
// of the verdicts, and the report names them with the reason.
struct Exclusion {
  std::string pattern;
  std::string reason;  // empty: none given
};

// The first exclusion that takes `check` out; null when none does.
const Exclusion* exclusionOf(const std::vector<Exclusion>& exclusions,
                             const std::string& check);

// An exclusion file: one PATTERN and its reason per line, the reason after
// the first blank; blank lines and lines that start with '#' say nothing.
// False, with a one-line reason, for a file that cannot be read.
bool readExclusions(const std::string& file, std::vector<Exclusion>& exclusions,
                    std::string& error);

#endif
