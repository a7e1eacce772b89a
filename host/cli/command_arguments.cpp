// The command lines of `linkhost validate` and `linkhost response`.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "host/cli/cli.h"
#include "host/cli/options.h"

namespace {

bool wholeNumber(const std::string& text, long long low, long long high,
                 long long& value) {
  char* end = nullptr;
  errno = 0;
  value = std::strtoll(text.c_str(), &end, 10);
  return !text.empty() && *end == '\0' && errno == 0 && value >= low && value <= high;
}

bool parseValidate(int argc, char** argv, ValidateOptions& options, std::string& error) {
  const std::vector<Option> table = {
      {0, "strictness", true,
       [&](const std::string& value, std::string& reason) {
         long long number = 0;
         if (!wholeNumber(value, 1, 10, number)) {
           reason = "--strictness takes a level from 1 to 10, not \"" + value + "\"";
           return false;
         }
         options.strictness = int(number);
         return true;
       }},
      text(0, "json", options.json),
      text(0, "junit", options.junit),
      text(0, "only", options.only),
      {0, "timeout", true,
       [&](const std::string& value, std::string& reason) {
         char* end = nullptr;
         const double seconds = std::strtod(value.c_str(), &end);
         if (value.empty() || *end != '\0' || !(seconds >= 0.1) || seconds > 3600) {
           reason = "--timeout takes a number of seconds from 0.1 to 3600, not \"" +
                    value + "\"";
           return false;
         }
         options.timeoutMilliseconds = int(seconds * 1000);
         return true;
       }},
      {0, "seed", true,
       [&](const std::string& value, std::string& reason) {
         long long number = 0;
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
         if (value.empty() || *end != '\0' || !(seconds >= 0.1) || seconds > 86400) {
           reason = "--duration takes a number of seconds from 0.1 to 86400, not \"" +
                    value + "\"";
           return false;
         }
         options.durationMilliseconds = int(seconds * 1000);
         return true;
       }},
      text(0, "bridge", options.bridge),
      colourOption(options.colour),
  };
  std::vector<std::string> operands;
  if (!parseOptions(argc, argv, 2, table, operands, "linkhost validate --help lists them",
                    error))
    return false;
  if (operands.size() != 1) {
    error = "validate checks one MODULE (linkhost validate --help)";
    return false;
  }
  options.module = operands[0];
  return true;
}

bool parseRate(const std::string& value, int& rate, std::string& error) {
  char* end = nullptr;
  errno = 0;
  const long parsed = std::strtol(value.c_str(), &end, 10);
  if (value.empty() || *end != '\0' || errno != 0 || parsed < lowestRate ||
      parsed > highestRate) {
    error = "--rate takes a whole number of Hz from " + std::to_string(lowestRate) +
            " to " + std::to_string(highestRate) + ", not \"" + value + "\"";
    return false;
  }
  rate = static_cast<int>(parsed);
  return true;
}

bool parseResponse(int argc, char** argv, ResponseOptions& options, bool& help,
                   std::string& error) {
  // Taken as every command takes it; nothing of the response is coloured.
  ColourChoice colour = ColourChoice::automatic;
  const std::vector<Option> table = {
      {0, "rate", true,
       [&options](const std::string& value, std::string& reason) {
         return parseRate(value, options.rate, reason);
       }},
      flag(0, "json", options.json),
      text(0, "plot", options.plot),
      text('m', "module", options.module),
      text(0, "bridge", options.bridge),
      timeoutOption(options.timeoutMilliseconds),
      flag('h', "help", help),
      colourOption(colour),
  };
  std::vector<std::string> operands;
  if (!parseOptions(argc, argv, 2, table, operands, "linkhost --help lists them", error))
    return false;
  if (operands.size() > 1 || (operands.size() == 1 && !options.module.empty())) {
    error = "response measures one module at a time";
    return false;
  }
  if (operands.size() == 1) options.module = operands[0];
  return true;
}

}  // namespace

bool parseValidateCommandLine(int argc, char** argv, ValidateOptions& options, bool& help,
                              std::string& error) {
  // --help answers wherever it stands, whatever else the command line says.
  for (int i = 2; i < argc; ++i)
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      help = true;
      return true;
    }
  return parseValidate(argc, argv, options, error);
}

bool parseResponseCommandLine(int argc, char** argv, ResponseOptions& options, bool& help,
                              std::string& error) {
  return parseResponse(argc, argv, options, help, error);
}

std::string validateHelpText() {
  return R"(usage: linkhost validate MODULE [--strictness 1..10] [--json FILE|-]
                        [--junit FILE] [--only PATTERN] [--timeout SECONDS]
                        [--seed N] [--duration SECONDS] [--bridge FILE]
                        [--color WHEN]

Checks that MODULE, a native .so or a 32-bit Windows .dll of the "audio"
link type, keeps the contract a host relies on. Each group of checks runs
in a process of its own (for a .dll, the Windows helper under Wine, which
answers the module's message boxes itself: no display is needed), so a
module that crashes or hangs fails that group and the others still run; a
group passes only when its process says it ran to its end, and what the
module writes to its standard output and error stays out of the report.
Prints one line per check (pass, fail or skip; a failure says what was
expected and what came), then a summary. Exit status: 0 when every check
passed, 1 when any failed, 2 for a usage error.

  --strictness N   1: the file, the calls of every slot (a .dll's stack
                   discipline), the handler's answers, statuses and menus;
                   2 and up also the block cycle, mute, DC filter, mends
                   and no allocation, lock or sleep in the block
                   operations; 5 (the default) and up also switches flipped
                   from a second thread and the speed, reported; 8 and
                   up judge the speed too; 10 also plays seeded random
                   sequences of every operation against the contract's
                   model, and soaks one link in millions of frames, for
                   --duration each
  --json FILE      also write the report as JSON to FILE (- for standard
                   output, which then carries only the JSON)
  --junit FILE     also write the report as JUnit XML to FILE
  --only PATTERN   only the checks whose name, or group, matches the shell
                   pattern (e.g. "filter.*", "menus")
  --timeout S      the time each group may take (20 s by default; for a
                   .dll from when Wine has started and loaded it); a
                   group of strictness 10 may take its --duration on top
  --seed N         the seed of the random signals and sequences (1 by
                   default); a failed sequence names it, and the same seed
                   plays the same sequences again
  --duration S     how long each group of strictness 10 runs (60 s by
                   default)
  --bridge FILE    the Windows helper for a .dll (default: linkbridge.exe
                   beside the DLL, else the win32 build's)
  --color WHEN     colour pass, fail and skip: auto (the default: only on a
                   terminal whose TERM is not "dumb", while NO_COLOR is
                   unset or empty), always or never

A value follows its option as the next word or after "=" (--seed 7,
--seed=7); "--" ends the options.
)";
}
