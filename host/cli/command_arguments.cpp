// The command lines of `linkhost validate` and `linkhost info`, which
// linkhost.exe reads too.
#include "host/cli/command_arguments.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "host/cli/options.h"
#include "host/system/pending_file.h"

namespace {

// Reads a decimal number that must fill the whole text and lie from low to high, both included.
// `value` is written even when the result is false, so callers pass a local and copy it on
// success.
bool wholeNumber(const std::string& text, long long low, long long high,
                 long long& value) {
  char* end = nullptr;
  // strtoll sets errno on overflow and leaves it alone otherwise. Clearing it first lets the test
  // below tell a real overflow, where the result is clamped to the type's limit, from an older
  // error.
  errno = 0;
  value = std::strtoll(text.c_str(), &end, 10);
  return !text.empty() && *end == '\0' && errno == 0 && value >= low && value <= high;
}

// Reads the options through a table, then checks how they fit together. The later checks lean on
// the earlier ones: the --list case returns before a MODULE is demanded, and --replay with
// --against is ruled out before the message that has to name one of them.
bool parseValidate(int argc, char** argv, ValidateOptions& options, std::string& error) {
  // The setters capture by reference and write into `options` while parseOptions runs, so a failed
  // parse can leave some fields changed.
  std::vector<Option> table = {
      {0, "strictness", true,
       [&](const std::string& value, std::string& reason) {
         long long number = 0;
         // "5" passes; "0", "11" and "5x" are refused, and options.strictness keeps its earlier
         // value then.
         if (!wholeNumber(value, 1, 10, number)) {
           reason = "--strictness takes a level from 1 to 10, not \"" + value + "\"";
           return false;
         }
         options.strictness = int(number);
         return true;
       }},
      text(0, "junit", options.junit),
      text(0, "only", options.only),
      {0, "exclude", true,
       [&](const std::string& value, std::string&) {
         // Adds to a list, so repeating --exclude gathers patterns instead of replacing the last
         // one. The second text stays empty, as the command line gives nothing beside the pattern.
         options.exclusions.push_back({value, ""});
         return true;
       }},
      text(0, "exclude-file", options.excludeFile),
      flag(0, "list", options.list),
      flag('v', "verbose", options.verbose),
      {0, "timeout", true,
       [&](const std::string& value, std::string& reason) {
         char* end = nullptr;
         const double seconds = std::strtod(value.c_str(), &end);
         // errno is not needed here: a number too large comes back as infinity and fails the upper
         // bound, one too small fails the lower. The negated comparison refuses NaN as well, which
         // would slip past a plain "less than 0.1".
         if (value.empty() || *end != '\0' || !(seconds >= 0.1) || seconds > 3600) {
           reason = "--timeout takes a number of seconds from 0.1 to 3600, not \"" +
                    value + "\"";
           return false;
         }
         // The cast drops fractions of a millisecond: 1.2345 s becomes 1234. The upper bound of
         // 3600 s makes 3600000, well inside an int.
         options.timeoutMilliseconds = int(seconds * 1000);
         return true;
       }},
      {0, "seed", true,
       [&](const std::string& value, std::string& reason) {
         long long number = 0;
         // The upper bound is the largest 32-bit unsigned value. Parsing as long long holds it on
         // platforms where long has 32 bits, and the cast below then loses nothing.
         if (!wholeNumber(value, 0, 4294967295LL, number)) {
           reason =
               "--seed takes a whole number from 0 to 4294967295, not \"" + value + "\"";
           return false;
         }
         options.seed = std::uint32_t(number);
         return true;
       }},
      {0, "duration", true,
       [&](const std::string& value, std::string& reason) {
         char* end = nullptr;
         const double seconds = std::strtod(value.c_str(), &end);
         // The same tests as for --timeout with a higher limit. 86400 s is 86400000 ms, which
         // still fits a 32-bit int; a limit raised past about 2147483 s would not.
         if (value.empty() || *end != '\0' || !(seconds >= 0.1) || seconds > 86400) {
           reason = "--duration takes a number of seconds from 0.1 to 86400, not \"" +
                    value + "\"";
           return false;
         }
         options.durationMilliseconds = int(seconds * 1000);
         // Records that the duration came from the command line, which the number cannot show when
         // it equals the default. The help gives --against a default length different from that of
         // the strictness 10 groups.
         options.durationGiven = true;
         return true;
       }},
      text(0, "bridge", options.bridge),
      text(0, "save-failure", options.saveFailure),
      text(0, "replay", options.replay),
      flag(0, "in-process", options.inProcess),
      text(0, "against", options.against),
  };
  // Must come before parseOptions, which reads the finished table.
  addReportOptions(table, options.quiet, options.json, options.jsonFile, options.colour);
  std::vector<std::string> operands;
  if (!parseOptions(argc, argv, 2, table, operands, "linkhost validate --help lists them",
                    error))
    return false;
  // Catches "validate mod.so --json out.json". Since --json takes no value, out.json lands among
  // the operands and would be checked as a second module. With a single operand there is no module
  // beside the supposed report, so the hint would not fit.
  if (operands.size() >= 2 && options.json) {
    // The word after --json, once the FILE of the JSON report: "-", a
    // .json name or a name no file has; a module there is a module.
    const auto oldReportName = [](const std::string& word) {
      // The length test comes first so that the subtraction in compare cannot wrap around for
      // words shorter than the suffix.
      const std::string suffix = ".json";
      return word == "-" ||
             (word.size() > suffix.size() &&
              word.compare(word.size() - suffix.size(), suffix.size(), suffix) == 0) ||
             access(word.c_str(), F_OK) != 0;
    };
    // Stopping one short of argc keeps argv[i + 1] a real word, and the walk ends at "--", after
    // which "--json" would be an operand. The word must also be among the operands: in "--json -q"
    // the "-q" names no file either, but it was read as an option and is no mistake.
    for (int i = 2; i + 1 < argc && std::strcmp(argv[i], "--") != 0; ++i)
      if (std::strcmp(argv[i], "--json") == 0 && oldReportName(argv[i + 1]) &&
          std::find(operands.begin(), operands.end(), argv[i + 1]) != operands.end()) {
        // "-" gets a message of its own, because --json alone already writes to standard output
        // and --json-file would be the wrong advice.
        const std::string file = argv[i + 1];
        error = file == "-" ? "--json takes no FILE: --json alone writes the JSON to "
                              "standard output"
                            : "--json takes no FILE: write --json-file " + file +
                                  " for the JSON in " + file +
                                  ", or --json alone for standard output";
        return false;
      }
  }
  // Listing the checks needs no module, so success is returned here, ahead of the demand for one
  // and of the checks on options that concern a run.
  if (options.list) {
    if (operands.empty()) return true;
    error = "--list needs no MODULE: it lists the checks (linkhost validate --help)";
    return false;
  }
  if (operands.empty()) {
    error = "validate checks a MODULE, or several (linkhost validate --help)";
    return false;
  }
  // Both fields are filled: the full list, and its first entry for what works on one module.
  // operands[0] exists because the empty case has returned above.
  options.modules = operands;
  options.module = operands[0];
  // These options name one sequence file or one module to compare with, so several modules would
  // leave open which one is meant.
  const bool single =
      !options.replay.empty() || !options.against.empty() || !options.saveFailure.empty();
  if (single && operands.size() > 1) {
    error = "--replay, --against and --save-failure take one MODULE";
    return false;
  }
  // Past this point at most one of the two is set, which lets the report check below name the
  // offender by testing --replay alone.
  if (!options.replay.empty() && !options.against.empty()) {
    error = "--replay and --against each run instead of the checks: give one of them";
    return false;
  }
  // --in-process changes how a replay is run and has no meaning for the checks themselves, so it
  // is refused rather than ignored.
  if (options.inProcess && options.replay.empty()) {
    error = "--in-process plays a --replay FILE inside linkhost: give --replay FILE";
    return false;
  }
  // Gathers the options that ask for output beyond the one line a replay or comparison prints.
  // Refusing them spares the user from waiting for a file that would not be written. -q is not
  // among them and stays allowed.
  const bool reports = options.json || !options.jsonFile.empty() ||
                       !options.junit.empty() || !options.saveFailure.empty();
  if (reports && (!options.replay.empty() || !options.against.empty())) {
    error = std::string(options.replay.empty() ? "--against" : "--replay") +
            " prints one line and writes no report: leave out --json, --json-file, "
            "--junit and --save-failure";
    return false;
  }
  return true;
}

// The module can be named by -m or as an operand. With neither, info.module stays as it came and
// the parse still succeeds.
bool parseInfo(int argc, char** argv, InfoOptions& info, std::string& error) {
  std::vector<Option> options = {
      text('m', "module", info.module),
      text(0, "bridge", info.bridge),
      timeoutOption(info.timeoutMilliseconds),
  };
  addReportOptions(options, info.quiet, info.json, info.jsonFile, info.colour);
  std::vector<std::string> operands;
  if (!parseOptions(argc, argv, 2, options, operands, "linkhost info --help lists them",
                    error))
    return false;
  // One operand together with -m counts as two modules, even when both name the same file.
  if (operands.size() > 1 || (operands.size() == 1 && !info.module.empty())) {
    error = "info shows one module at a time";
    return false;
  }
  // Runs after the check above, so it cannot overwrite a module given with -m.
  if (operands.size() == 1) info.module = operands[0];
  return true;
}

}  // namespace

bool parseInfoOptions(int argc, char** argv, InfoOptions& options, std::string& error) {
  return parseInfo(argc, argv, options, error);
}

bool parseValidateOptions(int argc, char** argv, ValidateOptions& options,
                          std::string& error) {
  return parseValidate(argc, argv, options, error);
}

// The defaults and limits here are plain text, unlike the timeouts in info's and render's help,
// which are built from constants. The strictness levels, the 20 s, 60 s and 2 s defaults and the
// seed of 1 must be edited by hand when the code changes. Only the report options are spliced in,
// from the function the other commands' help uses too.
std::string validateHelpText() {
  return R"(usage: linkhost validate MODULE... [OPTIONS]
       linkhost validate --list [--json]

Checks that each MODULE, a native .so or a 32-bit Windows .dll of the "audio"
link type, keeps the contract a host relies on. Each group of checks runs
in a process of its own (for a .dll, the Windows helper under Wine, which
answers the module's message boxes itself: no display is needed), so a
module that crashes or hangs ends that group alone (its checks crashed or
timed out) and the others still run; a group passes only when its process
says it ran to its end, and what the module writes to its standard output
and error stays out of the report. Prints one line per group (pass, fail
or skip), each check under its group that failed, crashed or hung with
what was expected and what came, then a summary of the checks passed,
failed, crashed, timed out and skipped; several modules are checked in
turn, a section each. Exit status: 0 when every check passed, 1 when any
failed, crashed or timed out, 2 for a usage error.

      --strictness N      1: the file, the calls of every slot (a .dll's
                          stack discipline), the handler's answers,
                          statuses and menus; 2 and up also the block
                          cycle, mute, DC filter, mends and no allocation,
                          lock or sleep in the block operations; 5 (the
                          default) and up also switches flipped from a
                          second thread and the speed, reported; 8 and up
                          judge the speed too; 10 also plays seeded random
                          sequences of every operation against the
                          contract's model, and soaks one link in millions
                          of frames, for --duration each
      --junit FILE        also write the report as JUnit XML to FILE (a
                          crash or timeout an <error>, a failure a
                          <failure>)
      --only PATTERN      only the checks whose name, or group, matches the
                          shell pattern (e.g. "filter.*", "menus")
      --exclude PATTERN   leave out the checks the pattern matches, as
                          --only takes them (repeatable; both may be given)
      --exclude-file FILE
                          leave out the checks of each line of FILE, a
                          PATTERN and the reason it is accepted ('#' starts
                          a comment line)
      --list              list every check and what it proves, no MODULE
                          needed; with --json, each one's requirements
  -v, --verbose           a line for every check, not one for each group
      --timeout SECONDS   the time each group may take (20 s by default;
                          for a .dll from when Wine has started and loaded
                          it); a group of strictness 10 may take its
                          --duration on top
      --seed N            the seed of the random signals and sequences (1
                          by default); a failed sequence names it, and the
                          same seed plays the same sequences again
      --duration SECONDS  how long each group of strictness 10 runs (60 s
                          by default)
      --bridge FILE       the Windows helper for a .dll (default:
                          linkbridge.exe beside the DLL, else the win32
                          build's)
      --save-failure FILE write the failing sequence of the sequences group,
                          shrunk to the fewest operations that still fail,
                          to FILE (one operation a line)
      --replay FILE       instead of the checks, play the sequence of FILE
                          in a child process (a .dll in the Windows
                          helper): exit 0 when it plays as the
                          contract says, 1 when it fails (the line and the
                          operation said), 2 for a malformed FILE
      --in-process        play the --replay FILE inside linkhost itself, so
                          that a debugger stops at the fault (a .so)
      --against OLD       instead of the checks, play the same seeded
                          sequences on MODULE and OLD (.so or .dll; for
                          2 s, or --duration) and compare every block
                          bit for bit: exit 0 when identical, 1 at the
                          first block and sample that differ (with ULPs
                          and dB)
)" + reportOptionsHelp() +
         R"(
  In colour, the verdicts are tinted. -q prints only the checks that did
  not pass and the summary line (--json, --json-file and --junit still
  write theirs). On a terminal, a line on standard error shows the group
  running and the checks done, unless -q or --json.
  linkhost --help tells the grammar and exit statuses.
)";
}
