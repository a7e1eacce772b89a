// The command line of `linkhost response`.
#include <cerrno>
#include <cstdlib>

#include "host/cli/cli.h"
#include "host/cli/options.h"
#include "host/system/pending_file.h"

namespace {

// The whole value must be a decimal number within the bounds: "48000" is read in full, while
// "48000Hz" stops at the H and is refused, and rate then keeps its value.
bool parseRate(const std::string& value, int& rate, std::string& error) {
  char* end = nullptr;
  // Cleared so that the ERANGE strtol reports for a number past long's range is known to come from
  // this call.
  errno = 0;
  const long parsed = std::strtol(value.c_str(), &end, 10);
  if (value.empty() || *end != '\0' || errno != 0 || parsed < lowestRate ||
      parsed > highestRate) {
    error = "--rate takes a whole number of Hz from " + std::to_string(lowestRate) +
            " to " + std::to_string(highestRate) + ", not \"" + value + "\"";
    return false;
  }
  // Narrowed only after the range test, so a number too large for an int is refused before it
  // could be cut short.
  rate = static_cast<int>(parsed);
  return true;
}

// Reads the words into options, then settles which module is meant and whether two outputs would
// collide. Both checks need every option read, so they follow parseOptions.
bool parseResponse(int argc, char** argv, ResponseOptions& options, std::string& error) {
  // Taken as every command takes it; nothing of the response is coloured.
  ColourChoice colour = ColourChoice::automatic;
  std::vector<Option> table = {
      // -r as sox spells the rate.
      {'r', "rate", true,
       [&options](const std::string& value, std::string& reason) {
         return parseRate(value, options.rate, reason);
       }},
      {0, "plot", true,
       [&options](const std::string& value, std::string& reason) {
         options.plot = value;
         return checkPlotName(value, reason);
       }},
      text('m', "module", options.module),
      text(0, "bridge", options.bridge),
      timeoutOption(options.timeoutMilliseconds),
  };
  addReportOptions(table, options.quiet, options.json, options.jsonFile, colour);
  // Operands stay apart from options.module until they are counted, so that a second one is
  // noticed rather than replacing the first.
  std::vector<std::string> operands;
  if (!parseOptions(argc, argv, 2, table, operands, "linkhost response --help lists them",
                    error))
    return false;
  // A module comes as the operand or through --module, not both: "a.so b.so" and "-m a.so b.so"
  // are both refused.
  if (operands.size() > 1 || (operands.size() == 1 && !options.module.empty())) {
    error = "response measures one module at a time";
    return false;
  }
  if (operands.size() == 1) options.module = operands[0];
  // A PNG and a JSON report written to one stream would run into each other, so one of them has to
  // go to a file.
  if (options.json && !options.plot.empty() && namesStandardOutput(options.plot)) {
    error =
        "--json cannot share standard output with the plot (--plot -): write the "
        "report with --json-file FILE";
    return false;
  }
  return true;
}

}  // namespace

bool parseResponseOptions(int argc, char** argv, ResponseOptions& options,
                          std::string& error) {
  return parseResponse(argc, argv, options, error);
}

// The rate bounds are spliced in from the constants parseRate tests, so the help follows when they
// change.
std::string responseHelpText() {
  return R"(usage: linkhost response [OPTIONS] [MODULE]

Measures the DC filter through MODULE (default: the native module beside
linkhost): one link with its filter on renders a unit impulse and a unit DC
step, and the impulse response's transform gives the gain at each
frequency. Prints the -3 dB frequency, the gain at 20, 50 and 100 Hz and the
time the step takes to settle within 1 %, each beside what the filter's
formula gives. The filter's coefficient is fixed, so it cuts higher at
higher rates.

  -r, --rate HZ           the sample rate, )" +
         std::to_string(lowestRate) + " to " + std::to_string(highestRate) +
         R"( (default 44100)
      --plot FILE.png     draw the gain over frequency with the -3 dB point
                          marked, and the step response, as a PNG (needs
                          gnuplot); - is standard output
  -m, --module MODULE     the module, instead of the operand
      --bridge FILE       the Windows helper for a .dll (as for render)
      --timeout SECONDS   how long the Windows helper may take to answer and
                          gnuplot to draw (as for render)
)" + reportOptionsHelp() +
         R"(
  The JSON report holds sample_rate_hz, cutoff_hz, the points
  (frequency_hz and gain_db, log-spaced from 10 Hz to half the rate) and
  the formula's figures beside them. -q prints nothing on success: the plot and the JSON file are still
  written. linkhost --help tells the grammar and exit statuses.
)";
}
