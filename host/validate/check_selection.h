// Which groups and checks a run of `linkhost validate --only PATTERN`
// takes. PATTERN is a glob over check names ("group.check"); a check is
// selected when the glob matches its name or its group's name, and an
// empty pattern selects everything.
#ifndef ZELM_HOST_VALIDATE_CHECK_SELECTION_H
#define ZELM_HOST_VALIDATE_CHECK_SELECTION_H

#include <string>

// Whether the group is to run: true when the pattern could match the group
// or one of its checks, as far as the pattern's literal start tells. Which
// of its verdicts are kept is checkSelected's to say.
bool groupSelected(const std::string& only, const std::string& group);

bool checkSelected(const std::string& only, const std::string& check);

#endif
