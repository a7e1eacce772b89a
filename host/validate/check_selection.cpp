/*
 * Decides by glob which groups run and which verdicts count, and reads accepted failures from a
 * file. groupSelected is a first cut that may say yes too often; checkSelected decides for the
 * single check, and exclusionOf reuses it.
 */
#include "host/validate/check_selection.h"

#include <cerrno>
#include <cstring>
#include <fstream>

#include "host/system/shell_pattern.h"

bool groupSelected(const std::string& only, const std::string& group) {
  const std::string literal = only.substr(0, only.find_first_of("*?[\\"));
  // A literal no longer than the group's name must begin it: "fil*" takes filter. A longer one
  // must continue with a dot, as "filter.mu*" does.
  if (literal.size() <= group.size())
    return group.compare(0, literal.size(), literal) == 0;
  return literal.compare(0, group.size() + 1, group + ".") == 0;
}

bool checkSelected(const std::string& only, const std::string& check) {
  if (only.empty()) return true;
  const std::string group = check.substr(0, check.find('.'));
  return matchesShellPattern(only, check) || matchesShellPattern(only, group);
}

const Exclusion* exclusionOf(const std::vector<Exclusion>& exclusions,
                             const std::string& check) {
  // checkSelected lets an empty pattern select everything, so one is skipped here lest it exclude
  // every check.
  for (const Exclusion& exclusion : exclusions)
    if (!exclusion.pattern.empty() && checkSelected(exclusion.pattern, check))
      return &exclusion;
  return nullptr;
}

bool readExclusions(const std::string& file, std::vector<Exclusion>& exclusions,
                    std::string& error) {
  std::ifstream in(file);
  if (!in) {
    error = "--exclude-file cannot read " + file + ": " + std::strerror(errno);
    return false;
  }
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const std::size_t start = line.find_first_not_of(" \t");
    if (start == std::string::npos || line[start] == '#') continue;
    const std::size_t patternEnd = line.find_first_of(" \t", start);
    const std::string pattern = line.substr(start, patternEnd - start);
    std::string reason;
    if (patternEnd != std::string::npos) {
      const std::size_t reasonStart = line.find_first_not_of(" \t", patternEnd);
      if (reasonStart != std::string::npos) reason = line.substr(reasonStart);
    }
    exclusions.push_back({pattern, reason});
  }
  // The end of the file also stops getline, but only a read error sets bad; lines already parsed
  // stay in exclusions.
  if (in.bad()) {
    error = "--exclude-file cannot read " + file + ": " + std::strerror(errno);
    return false;
  }
  return true;
}
