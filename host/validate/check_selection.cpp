#include "host/validate/check_selection.h"

#include <fnmatch.h>

bool groupSelected(const std::string& only, const std::string& group) {
  const std::string literal = only.substr(0, only.find_first_of("*?[\\"));
  if (literal.size() <= group.size())
    return group.compare(0, literal.size(), literal) == 0;
  return literal.compare(0, group.size() + 1, group + ".") == 0;
}

bool checkSelected(const std::string& only, const std::string& check) {
  if (only.empty()) return true;
  const std::string group = check.substr(0, check.find('.'));
  return fnmatch(only.c_str(), check.c_str(), 0) == 0 ||
         fnmatch(only.c_str(), group.c_str(), 0) == 0;
}
