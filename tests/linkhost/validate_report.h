// Reading linkhost validate's text report in the tests.
#ifndef ZELM_TESTS_LINKHOST_VALIDATE_REPORT_H
#define ZELM_TESTS_LINKHOST_VALIDATE_REPORT_H

#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

// The checks a report names as failed, with their details.
inline std::vector<std::pair<std::string, std::string>> failures(
    const std::string& report) {
  std::vector<std::pair<std::string, std::string>> failed;
  const std::regex line("^fail  ([^ :]+)(: (.*))?$");
  std::istringstream lines(report);
  for (std::string text; std::getline(lines, text);) {
    std::smatch match;
    if (std::regex_match(text, match, line)) failed.emplace_back(match[1], match[3]);
  }
  return failed;
}

#endif
