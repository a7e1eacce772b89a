/*
 * Turns a command's words into settings and operands by way of a table of options, whose entries
 * each carry a callback that stores into the caller's variable. The builders make the entries;
 * parseOptions hands their names to getopt_long and runs the callbacks in command-line order,
 * stopping at the first failure with its reason in `error`. Callbacks hold references, so the
 * variables must outlive the table. getopt_long keeps its state in globals, so two parses must not
 * overlap.
 */
#include "host/cli/options.h"

#include <getopt.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "host/system/pending_file.h"

namespace {

// getopt_long's code for an option with no short name.
constexpr int firstLongOnlyCode = 256;

// The cast keeps a short name's code within 0 to 255, clear of the codes from 256 up that stand
// for table positions: the entry at index 3 without a short name gets 259. Codes depend on
// position, so the table must not change during a parse.
int codeOf(const std::vector<Option>& options, std::size_t index) {
  const char shortName = options[index].shortName;
  return shortName != 0 ? static_cast<unsigned char>(shortName)
                        : firstLongOnlyCode + static_cast<int>(index);
}

const Option* optionWithCode(const std::vector<Option>& options, int code) {
  for (std::size_t i = 0; i < options.size(); ++i)
    if (codeOf(options, i) == code) return &options[i];
  return nullptr;
}

// Optimal string alignment distance: insertions, deletions, substitutions
// and swaps of two neighbours, one edit each.
std::size_t editDistance(const std::string& a, const std::string& b) {
  // d[i][j] is the distance between the first i characters of `a` and the first j of `b`; row and
  // column 0 are pure deletions and insertions.
  std::vector<std::vector<std::size_t>> d(a.size() + 1,
                                          std::vector<std::size_t>(b.size() + 1));
  for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i)
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
      // A swap continues from before both letters: "josn" against "json" costs 1 here, where two
      // substitutions would cost 2.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  return d[a.size()][b.size()];
}

std::string unknownOption(const std::string& word, const std::vector<Option>& options,
                          const std::string& helpHint) {
  if (word.compare(0, 2, "--") != 0)
    return "unknown option " + word + " (" + helpHint + ")";
  // The name ends before any "=": "--qiet=1" has it at 6, so four characters, "qiet", are taken.
  // Without one, npos - 2 is still a huge count and substr stops at the end of the word.
  const std::string name = word.substr(2, word.find('=') - 2);
  std::vector<std::string> names;
  for (const Option& option : options) names.emplace_back(option.longName);
  const std::string nearest = nearestName(name, names);
  if (nearest.empty()) return "unknown option --" + name + " (" + helpHint + ")";
  return "unknown option --" + name + "; did you mean --" + nearest + "?";
}

// getopt_long also accepts unambiguous abbreviations; this tells them from the full name, which
// must be followed by the end of the word or "=". "--json-file" is thus not "json" spelled whole.
bool spelledWhole(const char* word, const char* longName) {
  const std::size_t length = std::strlen(longName);
  return std::strncmp(word, "--", 2) == 0 &&
         std::strncmp(word + 2, longName, length) == 0 &&
         (word[2 + length] == '\0' || word[2 + length] == '=');
}

}  // namespace

Option flag(char shortName, const char* longName, bool& target) {
  return {shortName, longName, false, [&target](const std::string&, std::string&) {
            target = true;
            return true;
          }};
}

// A repeated option replaces the earlier value, and an empty value is stored like any other.
Option text(char shortName, const char* longName, std::string& target) {
  return {shortName, longName, true, [&target](const std::string& value, std::string&) {
            target = value;
            return true;
          }};
}

Option timeoutOption(int& milliseconds) {
  return {0, "timeout", true,
          [&milliseconds](const std::string& value, std::string& error) {
            char* end = nullptr;
            errno = 0;
            const double seconds = std::strtod(value.c_str(), &end);
            // Written as !(seconds >= 0.001) so that NaN, which strtod accepts, is refused too;
            // infinity fails the upper bound.
            if (value.empty() || *end != '\0' || errno != 0 || !(seconds >= 0.001) ||
                seconds > 86400) {
              error = "--timeout takes a number of seconds from 0.001 to 86400, not \"" +
                      value + "\"";
              return false;
            }
            // Rounding matters because the product may fall just short: 1.005 seconds must give
            // 1005, not 1004. The bounds keep the result from 1 to 86400000, which fits an int and
            // is never the 0 that `info` reads as no limit given.
            milliseconds = static_cast<int>(std::lround(seconds * 1000));
            return true;
          }};
}

Option colourOption(ColourChoice& target) {
  return {0, "color", true, [&target](const std::string& value, std::string& error) {
            if (colourChoiceNamed(value, target)) return true;
            error = "--color takes auto, always or never, not \"" + value + "\"";
            return false;
          }};
}

void addReportOptions(std::vector<Option>& options, bool& quiet, bool& json,
                      std::string& jsonFile, ColourChoice& colour) {
  options.push_back(flag('q', "quiet", quiet));
  options.push_back(flag(0, "json", json));
  options.push_back(
      {0, "json-file", true, [&jsonFile](const std::string& value, std::string& error) {
         if (value.empty() || value == "-" || namesStandardOutput(value)) {
           error = "--json-file takes the FILE to write the JSON to, not \"" + value +
                   "\" (--json writes it to standard output)";
           return false;
         }
         jsonFile = value;
         return true;
       }});
  options.push_back(colourOption(colour));
}

std::string reportOptionsHelp() {
  return R"(  -q, --quiet             nothing but errors on standard error (no
                          progress, no notes, no summary there) and no text
                          report on standard output: what an option asks
                          for is still written, and the exit status tells
      --json              one JSON document on standard output instead of
                          the text report, and nothing else there
      --json-file FILE    the same JSON document to FILE, which is replaced
                          only when it is whole; the rest goes where it goes
                          without it
      --color WHEN        colour what is printed: auto (the default: only
                          on a terminal whose TERM is not "dumb", and only
                          while NO_COLOR is unset or empty), always or
                          never; error lines and JSON never are
  -h, --help              this help
)";
}

// Passes `known` through, so a caller can return the result directly; `error` is untouched when
// the value is known.
bool oneOf(bool known, const std::string& option, const std::string& names,
           const std::string& value, std::string& error) {
  if (!known) error = option + " takes one of " + names + ", not \"" + value + "\"";
  return known;
}

bool parseOptions(int argc, char** argv, int first, const std::vector<Option>& options,
                  std::vector<std::string>& operands, const std::string& helpHint,
                  std::string& error) {
  // "-" first: operands come back in their place, one by one, so that
  // options may follow them whatever POSIXLY_CORRECT says; ":" next:
  // getopt_long reports a missing value instead of printing anything.
  std::string shortNames = "-:";
  std::vector<option> longOptions;
  for (std::size_t i = 0; i < options.size(); ++i) {
    const Option& entry = options[i];
    if (entry.shortName != 0) {
      shortNames += entry.shortName;
      if (entry.takesValue) shortNames += ':';
    }
    longOptions.push_back({entry.longName,
                           entry.takesValue ? required_argument : no_argument, nullptr,
                           codeOf(options, i)});
  }
  // getopt_long finds the end of the table by this all-zero entry.
  longOptions.push_back({nullptr, 0, nullptr, 0});

  // argv[first - 1] stands for the program's name, which getopt_long skips.
  const int count = argc - first + 1;
  // With "linkhost info -q" and first = 2, words starts at "info" and count is 2. `first` must be
  // at least 1.
  char** words = argv + first - 1;
  opterr = 0;
  optind = 0;  // a fresh start of getopt_long's own state
  for (;;) {
    // The word getopt_long reads next: a bundle of short flags stays the
    // word until its last letter is read.
    const char* word = words[optind == 0 ? 1 : optind];
    const int code =
        getopt_long(count, words, shortNames.c_str(), longOptions.data(), nullptr);
    // Reached at the end of the words or at "--". At the end `word` may be the null that closes
    // argv, so it must not be used before this check.
    if (code == -1) break;
    if (code == 1) {
      operands.emplace_back(optarg);
      continue;
    }
    const bool longWord = std::strncmp(word, "--", 2) == 0;
    // For ':' and '?' the option at fault is in optopt. No entry has code 0, so a long word that
    // getopt_long cannot match finds none.
    const Option* entry =
        optionWithCode(options, code == ':' || code == '?' ? optopt : code);
    // Comes before the other errors, so that an abbreviation is reported as unknown even when its
    // value is missing or unwanted: "--quie" is refused with a hint at --quiet.
    if (longWord && (entry == nullptr || !spelledWhole(word, entry->longName))) {
      error = unknownOption(word, options, helpHint);
      return false;
    }
    if (code == '?') {
      // A long word that got this far names a real option, so the fault is a value given to a
      // flag, as in "--json=out".
      error = longWord ? std::string("--") + entry->longName + " takes no value" +
                             (std::strcmp(entry->longName, "json") == 0
                                  ? " (--json-file FILE writes the JSON to FILE)"
                                  : "")
                       : unknownOption("-" + std::string(1, static_cast<char>(optopt)),
                                       options, helpHint);
      return false;
    }
    if (code == ':') {
      error = (longWord ? std::string("--") + entry->longName
                        : "-" + std::string(1, entry->shortName)) +
              " needs a value";
      return false;
    }
    if (!entry->apply(entry->takesValue ? optarg : "", error)) return false;
  }
  // What follows "--" is taken as operands even if it starts with a dash; without "--" nothing is
  // left here.
  for (int i = optind; i < count; ++i) operands.emplace_back(words[i]);
  return true;
}

std::string nearestName(const std::string& typed,
                        const std::vector<std::string>& candidates) {
  std::string nearest;
  std::size_t best = 3;  // at most two edits
  for (const std::string& candidate : candidates) {
    const std::size_t distance = editDistance(typed, candidate);
    // The second test refuses a candidate that shares nothing with the typed name: "x" is two
    // edits from "io", its whole length. On a tie the earlier candidate stays.
    if (distance < best && distance < candidate.size()) {
      best = distance;
      nearest = candidate;
    }
  }
  return nearest;
}
