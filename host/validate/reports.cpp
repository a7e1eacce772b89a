/*
 * Turns the verdicts of a validation run into text for a terminal, JSON or JUnit XML. Each format
 * reduces the verdicts to Counts through countOf; the text summary and the JSON then take one
 * result for the whole from overallResult. A check's name up to its first dot is its group, the
 * key that joins verdicts, excluded checks and process output. Excluded checks stay out of the
 * counts in every format. The functions only read the report and return a string, so they keep no
 * state and can be called in any order.
 */
#include "host/validate/reports.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "host/system/colour.h"
#include "host/system/json.h"
#include "host/system/printable_text.h"

namespace {

// A check's status in the JSON report.
const char* statusWord(CheckResult result) {
  // There is no default case, so a compiler that warns of unhandled enumerators points here when
  // CheckResult grows.
  switch (result) {
    case CheckResult::pass:
      return "pass";
    case CheckResult::fail:
      return "fail";
    case CheckResult::skip:
      return "skip";
    case CheckResult::crashed:
      return "crashed";
    case CheckResult::timedOut:
      return "timed_out";
  }
  return "?";
}

// The text report's column word: padded (columnWidth) so that the names
// line up.
const char* columnWord(CheckResult result) {
  // "crashed" has 7 letters and "timed_out" 9, both wider than the column of 6, so these two
  // results need shorter words here.
  if (result == CheckResult::crashed) return "crash";
  if (result == CheckResult::timedOut) return "hung";
  return statusWord(result);
}
// The longest column word, "crash", has 5 letters, which leaves at least one space before the
// name.
constexpr std::size_t columnWidth = 6;

// A check's JSON result, as readers of pass, fail and skip alone take it: a
// crashed or timed-out check did not pass.
const char* resultWord(CheckResult result) {
  // The JSON keeps the finer word beside this one: a timed-out check has "result" fail and
  // "status" timed_out.
  return result == CheckResult::pass || result == CheckResult::skip ? statusWord(result)
                                                                    : "fail";
}

// A crash and a timeout share the red of a plain failure; only the word tells them apart.
Hue hueOf(CheckResult result) {
  return result == CheckResult::pass   ? Hue::green
         : result == CheckResult::skip ? Hue::yellow
                                       : Hue::red;
}

// One check that did not pass outweighs any number of skips, and one skip outweighs any number of
// passes: 10 passed and 1 skipped give skip. With no checks at all the result is pass.
CheckResult overallResult(const Counts& counts) {
  return counts.notPassed() > 0 ? CheckResult::fail
         : counts.skipped > 0   ? CheckResult::skip
                                : CheckResult::pass;
}

// Raised when a key of the JSON report goes or changes its meaning, not
// when one is added. 2: "failed" no longer counts the checks that crashed
// or timed out, which "crashed" and "timed_out" count.
constexpr int reportSchemaVersion = 2;

// A whole number as an integer (a count, nanoseconds), any other as a real.
JsonValue numberOf(double value) {
  // Below 2 to the 53rd every whole double converts to std::int64_t exactly. The finite test keeps
  // infinity and NaN away from the cast, which would be undefined for them. So 1500.0 is written
  // as an integer, and 0.5 stays a real.
  if (std::isfinite(value) && value == std::floor(value) && std::fabs(value) < 0x1p53)
    return JsonValue(static_cast<std::int64_t>(value));
  return JsonValue(value);
}

JsonValue measurementsOf(const Verdict& verdict) {
  JsonValue measurements = JsonValue::object();
  for (const auto& [name, value] : verdict.measurements)
    measurements.add(name, numberOf(value));
  return measurements;
}

}  // namespace

// Each verdict raises exactly one counter, so the five add up to verdicts.size(). A new
// CheckResult needs a case here: without one its checks would go uncounted, and overallResult
// could call a run passed that was not.
Counts countOf(const std::vector<Verdict>& verdicts) {
  Counts counts;
  for (const Verdict& verdict : verdicts) switch (verdict.result) {
      case CheckResult::pass:
        ++counts.passed;
        break;
      case CheckResult::fail:
        ++counts.failed;
        break;
      case CheckResult::skip:
        ++counts.skipped;
        break;
      case CheckResult::crashed:
        ++counts.crashed;
        break;
      case CheckResult::timedOut:
        ++counts.timedOut;
        break;
    }
  return counts;
}

namespace {

// Builds the object of one module, which jsonReport prints as it is or nests under "modules". That
// is why a nested module carries a "schema_version" of its own too.
JsonValue jsonDocument(const ValidationReport& report) {
  const std::vector<Verdict>& verdicts = report.verdicts;
  const Counts counts = countOf(verdicts);
  JsonValue document = JsonValue::object();
  document.add("schema_version", reportSchemaVersion).add("module", report.module);
  // A JSON string reads any byte that is no UTF-8 as its Latin-1
  // character; a file name that is no UTF-8 keeps its bytes beside, for a
  // user who must find the file.
  if (validUtf8(report.module) != report.module)
    document.add("module_hex", hexBytes(report.module));
  JsonValue checks = JsonValue::array(JsonValue::Layout::linePerItem);
  for (const Verdict& verdict : verdicts) {
    JsonValue check = JsonValue::object(
        {{"name", verdict.name},
         {"result", resultWord(verdict.result)},
         {"status", statusWord(verdict.result)},
         {"message", verdict.detail.empty() ? JsonValue() : JsonValue(verdict.detail)}});
    // The key is there only for a check that measured something, so readers must take it as
    // optional.
    if (!verdict.measurements.empty()) check.add("measurements", measurementsOf(verdict));
    checks.push(std::move(check));
  }
  JsonValue outputs = JsonValue::array(JsonValue::Layout::linePerItem);
  for (const GroupOutput& output : report.outputs)
    outputs.push(JsonValue::object({{"group", output.group},
                                    {"standard_output", output.standardOutput},
                                    {"standard_error", output.standardError}}));
  // An excluded check is listed with its reason and the result it came with, but moves neither the
  // counts nor the overall result, which come from report.verdicts alone.
  JsonValue excluded = JsonValue::array(JsonValue::Layout::linePerItem);
  for (const Verdict& verdict : report.excluded)
    excluded.push(JsonValue::object(
        {{"name", verdict.name},
         {"result", resultWord(verdict.result)},
         {"reason", verdict.detail.empty() ? JsonValue() : JsonValue(verdict.detail)}}));
  // The counters keep the kinds of failure apart while "result" folds them: 1 failed and 2 crashed
  // checks give "failed" 1, "crashed" 2 and "result" fail.
  document.add("strictness", report.strictness)
      .add("seed", report.seed)
      .add("result", resultWord(overallResult(counts)))
      .add("passed", counts.passed)
      .add("failed", counts.failed)
      .add("crashed", counts.crashed)
      .add("timed_out", counts.timedOut)
      .add("skipped", counts.skipped)
      .add("excluded", int(report.excluded.size()))
      .add("checks", std::move(checks))
      .add("excluded_checks", std::move(excluded))
      .add("outputs", std::move(outputs));
  return document;
}

// Crashes and timeouts are errors here, not failures: 2 failed, 1 crashed and 1 timed-out check
// give failures="2" errors="2". Excluded checks appear neither as test cases nor in the tests
// count.
std::string junitSuite(const ValidationReport& report) {
  const std::vector<Verdict>& verdicts = report.verdicts;
  const Counts counts = countOf(verdicts);
  std::string text = "<testsuite name=\"linkhost validate " + xmlText(report.module) +
                     "\" tests=\"" + std::to_string(verdicts.size()) + "\" failures=\"" +
                     std::to_string(counts.failed) + "\" errors=\"" +
                     std::to_string(counts.crashed + counts.timedOut) + "\" skipped=\"" +
                     std::to_string(counts.skipped) + "\">\n";
  for (const Verdict& verdict : verdicts) {
    // A name without a dot makes find return npos, and substr then takes the whole name as the
    // group.
    const std::string group = verdict.name.substr(0, verdict.name.find('.'));
    text += "  <testcase classname=\"" + xmlText(group) + "\" name=\"" +
            xmlText(verdict.name) + "\"";
    // A passed check has no child element, so its tag closes at once; the others stay open for the
    // element that tells what happened.
    if (verdict.result == CheckResult::pass) {
      text += "/>\n";
      continue;
    }
    text += ">";
    // The element chosen must agree with the totals in the suite's opening tag: failure for
    // "failures", error for "errors". The last branch is left with skips alone, since passes have
    // gone on above.
    if (verdict.result == CheckResult::fail)
      text += "<failure message=\"" + xmlText(verdict.detail) + "\"/>";
    else if (verdict.result == CheckResult::crashed ||
             verdict.result == CheckResult::timedOut)
      text += "<error message=\"" + xmlText(verdict.detail) + "\" type=\"" +
              (verdict.result == CheckResult::crashed ? "crashed" : "timed out") + "\"/>";
    else
      text += "<skipped message=\"" + xmlText(verdict.detail) + "\"/>";
    text += "</testcase>\n";
  }
  return text + "</testsuite>\n";
}

}  // namespace

std::string jsonReport(const ValidationReport& report) {
  return jsonDocument(report).documentText();
}

std::string jsonReport(const std::vector<ValidationReport>& reports) {
  // A single report comes out without the "modules" wrapper, so readers meet two shapes of
  // document. An empty list takes the wrapped shape, with no modules and the result pass.
  if (reports.size() == 1) return jsonReport(reports.front());
  Counts total;
  JsonValue modules = JsonValue::array(JsonValue::Layout::linePerItem);
  for (const ValidationReport& report : reports) {
    const Counts counts = countOf(report.verdicts);
    // The total only feeds overallResult, which asks for notPassed() and skipped. Crashes and
    // timeouts can therefore be added to failed, and passed is left at 0.
    total.failed += counts.notPassed();
    total.skipped += counts.skipped;
    modules.push(jsonDocument(report));
  }
  JsonValue document = JsonValue::object();
  document.add("schema_version", reportSchemaVersion)
      .add("result", resultWord(overallResult(total)))
      .add("modules", std::move(modules));
  return document.documentText();
}

// Unlike the JSON, a single module keeps the outer testsuites element.
std::string junitReport(const ValidationReport& report) {
  return junitReport(std::vector<ValidationReport>{report});
}

std::string junitReport(const std::vector<ValidationReport>& reports) {
  std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuites>\n";
  for (const ValidationReport& report : reports) text += junitSuite(report);
  return text + "</testsuites>\n";
}

namespace {

// What a group's process wrote to one of its streams, under the group's
// verdicts: each line indented behind a bar, escaped for the terminal.
std::string streamBlock(const std::string& group, const char* stream,
                        const std::string& written) {
  // An empty stream gives no heading either, so outputBlocks can append both streams without
  // asking.
  if (written.empty()) return "";
  std::string block = "      " + terminalText(group) + " wrote to its " + stream + ":\n";
  std::size_t start = 0;
  while (start < written.size()) {
    // A last line without a newline ends at the end of the text. A closing newline adds no empty
    // line: "a\nb\n" gives two lines, while a blank line in the middle keeps its bar.
    std::size_t end = written.find('\n', start);
    if (end == std::string::npos) end = written.size();
    block += "      | " + terminalText(written.substr(start, end - start)) + "\n";
    start = end + 1;
  }
  return block;
}

std::string groupOf(const std::string& check) { return check.substr(0, check.find('.')); }

// "fail  group.check: detail", the shape a failure has in every layout.
std::string verdictLine(const Verdict& verdict, const char* word, Hue hue, bool colour) {
  // The word must not be longer than columnWidth: the subtraction is unsigned and would wrap to a
  // huge count. The width is taken from the bare word, not from what tinted returns, so that
  // colour cannot shift the names.
  const std::string padding(columnWidth - std::string(word).size(), ' ');
  std::string line = tinted(word, hue, colour) + padding + terminalText(verdict.name);
  if (!verdict.detail.empty()) line += ": " + terminalText(verdict.detail);
  return line + "\n";
}

std::string verdictLine(const Verdict& verdict, bool colour) {
  return verdictLine(verdict, columnWord(verdict.result), hueOf(verdict.result), colour);
}

std::string outputBlocks(const ValidationReport& report, const std::string& group) {
  std::string text;
  for (const GroupOutput& output : report.outputs)
    if (output.group == group)
      text += streamBlock(group, "standard output", output.standardOutput) +
              streamBlock(group, "standard error", output.standardError);
  return text;
}

// Picks the same results as Counts::notPassed(), so the failures listed under a folded group match
// the number in its heading.
bool notPassed(const Verdict& verdict) {
  return verdict.result != CheckResult::pass && verdict.result != CheckResult::skip;
}

std::string plural(std::size_t count, const char* one, const char* many) {
  return std::to_string(count) + " " + (count == 1 ? one : many);
}

// A group an exclusion took out whole, in one line.
std::string excludedGroup(const ValidationReport& report, const std::string& group,
                          bool colour) {
  std::size_t count = 0;
  std::string reason;
  for (const Verdict& verdict : report.excluded)
    if (groupOf(verdict.name) == group) {
      // The first excluded check's reason speaks for the whole group, even where later ones
      // differ.
      if (count++ == 0) reason = verdict.detail;
    }
  return tinted("excl", Hue::yellow, colour) + "  " + terminalText(group) + " (" +
         plural(count, "check", "checks") + " excluded" +
         (reason.empty() ? "" : ": " + terminalText(reason)) + ")\n";
}

// The groups of a report in the order they run, any the table does not
// know after them.
std::vector<std::string> groupsOf(const ValidationReport& report) {
  // Every group of the table goes in, whether it ran or not; foldedGroup returns nothing for one
  // without verdicts or exclusions.
  std::vector<std::string> groups;
  for (const CheckGroup& group : checkGroups()) groups.push_back(group.name);
  // The excluded list is read as well, so that an unknown group with nothing but excluded checks
  // still gets its line.
  for (const std::vector<Verdict>* list : {&report.verdicts, &report.excluded})
    for (const Verdict& verdict : *list)
      if (std::find(groups.begin(), groups.end(), groupOf(verdict.name)) == groups.end())
        groups.push_back(groupOf(verdict.name));
  return groups;
}

// A group in one line, "pass  block (11 checks)", with the failures under
// it and what its process wrote.
std::string foldedGroup(const ValidationReport& report, const std::string& group,
                        bool colour) {
  std::vector<Verdict> verdicts;
  for (const Verdict& verdict : report.verdicts)
    if (groupOf(verdict.name) == group) verdicts.push_back(verdict);
  const Counts counts = countOf(verdicts);
  std::size_t excluded = 0;
  for (const Verdict& verdict : report.excluded)
    if (groupOf(verdict.name) == group) ++excluded;
  // The order of these two tests matters: a group with neither verdicts nor exclusions leaves no
  // line, and one with exclusions alone gets the "excl" line.
  if (verdicts.empty() && excluded == 0) return "";
  if (verdicts.empty()) return excludedGroup(report, group, colour);
  // The first skip that has a detail explains all the skips of the group.
  std::string why;
  for (const Verdict& verdict : verdicts)
    if (verdict.result == CheckResult::skip && why.empty()) why = verdict.detail;
  const std::string checks = plural(verdicts.size(), "check", "checks");
  // A group that only ran to its end, every check of it skipped.
  bool skippedAll = counts.skipped > 0;
  for (const Verdict& verdict : verdicts)
    skippedAll = skippedAll && (verdict.result == CheckResult::skip ||
                                verdict.name == group + ".completes");
  CheckResult result = CheckResult::pass;
  std::string summary;
  // Failures are asked for first, so a group with both failures and skips shows as failed: 2
  // failed and 1 crashed of 11 checks read "3 of 11 checks failed".
  if (counts.notPassed() > 0) {
    result = CheckResult::fail;
    summary = std::to_string(counts.notPassed()) + " of " + checks + " failed";
  } else if (skippedAll) {
    result = CheckResult::skip;
    // Counts the skips alone: 4 skipped checks beside a passed ".completes" read "4 checks
    // skipped", not 5.
    summary = plural(std::size_t(counts.skipped), "check", "checks") + " skipped: " + why;
  } else if (counts.skipped > 0) {
    // A partly skipped group still shows as pass, though a single skip turns the overall result in
    // the report's last line to skip.
    summary = checks + ", " + std::to_string(counts.skipped) + " skipped: " + why;
  } else {
    summary = checks;
  }
  if (excluded > 0) summary += ", " + std::to_string(excluded) + " excluded";
  // The result is pass, fail or skip here, each of 4 letters, so two spaces fill the column.
  std::string text = tinted(resultWord(result), hueOf(result), colour) + "  " +
                     terminalText(group) + " (" + terminalText(summary) + ")\n";
  for (const Verdict& verdict : verdicts)
    if (notPassed(verdict)) text += verdictLine(verdict, colour);
  // What the process wrote is shown for a group that passed, too.
  return text + outputBlocks(report, group);
}

}  // namespace

std::string textReport(const ValidationReport& report, bool colour, TextLayout layout) {
  std::string text;
  const std::vector<Verdict>& verdicts = report.verdicts;
  if (layout == TextLayout::folded)
    for (const std::string& group : groupsOf(report))
      text += foldedGroup(report, group, colour);
  // The folded layout has written its groups above and passes this loop by.
  for (std::size_t i = 0; i < verdicts.size() && layout != TextLayout::folded; ++i) {
    const Verdict& verdict = verdicts[i];
    const std::string group = groupOf(verdict.name);
    if (layout == TextLayout::failures) {
      // This layout moves on before the output blocks, so it shows no process output.
      if (notPassed(verdict)) text += verdictLine(verdict, colour);
      continue;
    }
    // The output below relies on a group's verdicts standing together: a group that came back
    // later in the list would have its output printed twice.
    text += verdictLine(verdict, colour);
    // A group's output follows its last verdict.
    if (i + 1 == verdicts.size() || groupOf(verdicts[i + 1].name) != group)
      text += outputBlocks(report, group);
  }
  // The other two layouts do not list excluded checks one by one: folded counts them per group,
  // and failures leaves them to the summary line.
  if (layout == TextLayout::everyCheck)
    for (const Verdict& verdict : report.excluded)
      text += verdictLine({verdict.name, verdict.result, "excluded: " + verdict.detail},
                          "excl", Hue::yellow, colour);
  const Counts counts = countOf(verdicts);
  const CheckResult overall = overallResult(counts);
  // A crash or timeout is not in the failed number here, yet either one is enough for "does not
  // keep the contract". One skipped check withholds "keeps the contract".
  text += std::to_string(counts.passed) + " passed, " + std::to_string(counts.failed) +
          " failed, " + std::to_string(counts.crashed) + " crashed, " +
          std::to_string(counts.timedOut) + " timed out, " +
          std::to_string(counts.skipped) + " skipped" +
          (report.excluded.empty()
               ? ""
               : ", " + std::to_string(report.excluded.size()) + " excluded") +
          ": " + terminalText(report.module) + " " +
          tinted(overall == CheckResult::fail   ? "does not keep the contract"
                 : overall == CheckResult::skip ? "failed none of the checks that ran"
                                                : "keeps the contract",
                 hueOf(overall), colour) +
          "\n";
  return text;
}
