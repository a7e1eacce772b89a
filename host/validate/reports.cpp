#include "host/validate/reports.h"

#include <string>
#include <vector>

#include "host/colour.h"
#include "host/json.h"

namespace {

const char* resultWord(CheckResult result) {
  return result == CheckResult::pass   ? "pass"
         : result == CheckResult::fail ? "fail"
                                       : "skip";
}

Hue hueOf(CheckResult result) {
  return result == CheckResult::pass   ? Hue::green
         : result == CheckResult::fail ? Hue::red
                                       : Hue::yellow;
}

}  // namespace

Counts countOf(const std::vector<Verdict>& verdicts) {
  Counts counts;
  for (const Verdict& verdict : verdicts)
    (verdict.result == CheckResult::pass   ? counts.passed
     : verdict.result == CheckResult::fail ? counts.failed
                                           : counts.skipped)++;
  return counts;
}

std::string jsonReport(const ValidationReport& report) {
  const std::vector<Verdict>& verdicts = report.verdicts;
  const Counts counts = countOf(verdicts);
  std::string text = "{\"module\": " + jsonString(report.module) +
                     ", \"strictness\": " + std::to_string(report.strictness) +
                     ", \"seed\": " + std::to_string(report.seed) +
                     ", \"passed\": " + std::to_string(counts.passed) +
                     ", \"failed\": " + std::to_string(counts.failed) +
                     ", \"skipped\": " + std::to_string(counts.skipped) +
                     ", \"checks\": [";
  for (std::size_t i = 0; i < verdicts.size(); ++i)
    text += std::string(i ? ",\n  " : "\n  ") +
            "{\"name\": " + jsonString(verdicts[i].name) + ", \"result\": \"" +
            resultWord(verdicts[i].result) +
            "\", \"detail\": " + jsonString(verdicts[i].detail) + "}";
  return text + "\n]}\n";
}

namespace {

std::string xmlText(const std::string& text) {
  std::string escaped;
  for (char c : text) {
    switch (c) {
      case '&':
        escaped += "&amp;";
        break;
      case '<':
        escaped += "&lt;";
        break;
      case '>':
        escaped += "&gt;";
        break;
      case '"':
        escaped += "&quot;";
        break;
      default:
        // XML 1.0 has no place for the other control characters.
        escaped += (static_cast<unsigned char>(c) < 0x20 && c != '\t') ? '?' : c;
    }
  }
  return escaped;
}

}  // namespace

std::string junitReport(const ValidationReport& report) {
  const std::vector<Verdict>& verdicts = report.verdicts;
  const Counts counts = countOf(verdicts);
  std::string text =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuites>\n"
      "<testsuite name=\"linkhost validate " +
      xmlText(report.module) + "\" tests=\"" + std::to_string(verdicts.size()) +
      "\" failures=\"" + std::to_string(counts.failed) + "\" skipped=\"" +
      std::to_string(counts.skipped) + "\">\n";
  for (const Verdict& verdict : verdicts) {
    const std::string group = verdict.name.substr(0, verdict.name.find('.'));
    text += "  <testcase classname=\"" + xmlText(group) + "\" name=\"" +
            xmlText(verdict.name) + "\"";
    if (verdict.result == CheckResult::pass) {
      text += "/>\n";
      continue;
    }
    text += ">";
    if (verdict.result == CheckResult::fail)
      text += "<failure message=\"" + xmlText(verdict.detail) + "\"/>";
    else
      text += "<skipped message=\"" + xmlText(verdict.detail) + "\"/>";
    text += "</testcase>\n";
  }
  return text + "</testsuite>\n</testsuites>\n";
}

std::string textReport(const ValidationReport& report, bool colour) {
  std::string text;
  for (const Verdict& verdict : report.verdicts) {
    text += tinted(resultWord(verdict.result), hueOf(verdict.result), colour) + "  " +
            verdict.name;
    if (!verdict.detail.empty()) text += ": " + verdict.detail;
    text += "\n";
  }
  const Counts counts = countOf(report.verdicts);
  const CheckResult overall = counts.failed > 0    ? CheckResult::fail
                              : counts.skipped > 0 ? CheckResult::skip
                                                   : CheckResult::pass;
  text += std::to_string(counts.passed) + " passed, " + std::to_string(counts.failed) +
          " failed, " + std::to_string(counts.skipped) + " skipped: " + report.module +
          " " +
          tinted(overall == CheckResult::fail   ? "does not keep the contract"
                 : overall == CheckResult::skip ? "failed none of the checks that ran"
                                                : "keeps the contract",
                 hueOf(overall), colour) +
          "\n";
  return text;
}
