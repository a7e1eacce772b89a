// Reading linkhost validate's text report in the tests.
#ifndef ZELM_TESTS_LINKHOST_VALIDATE_REPORT_H
#define ZELM_TESTS_LINKHOST_VALIDATE_REPORT_H

#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

struct ReportedCheck {
  std::string word;  // "fail", "crash" or "hung"
  std::string name;
  std::string detail;
};

// The checks a report names as failed, crashed or timed out, with their
// details.
inline std::vector<ReportedCheck> checksNotPassed(const std::string& report) {
  std::vector<ReportedCheck> found;
  const std::regex line("^(fail|crash|hung) +([^ :]+)(: (.*))?$");
  std::istringstream lines(report);
  for (std::string text; std::getline(lines, text);) {
    std::smatch match;
    if (std::regex_match(text, match, line))
      found.push_back({match[1], match[2], match[4]});
  }
  return found;
}

// The checks a report names as failed, with their details.
inline std::vector<std::pair<std::string, std::string>> failures(
    const std::string& report) {
  std::vector<std::pair<std::string, std::string>> failed;
  for (const ReportedCheck& check : checksNotPassed(report))
    if (check.word == "fail") failed.emplace_back(check.name, check.detail);
  return failed;
}

#endif
