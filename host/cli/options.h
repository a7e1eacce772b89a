// The options of linkhost's commands, read with glibc's getopt_long: each
// command lists its options in one table, one entry an option, and every
// command reads them the same way.
//
//   -q -m MODULE, -qm MODULE, -qmMODULE   short flags bundle; a short
//                                         option's value is the rest of the
//                                         word or the next word
//   --module MODULE, --module=MODULE      a long option's value
//   --                                    ends the options
// Options and operands mix in any order, whatever POSIXLY_CORRECT says. A
// long option is spelled whole (an abbreviation would change its meaning
// when an option is added), and a mistyped one is answered with the
// nearest name the command knows.
#ifndef ZELM_HOST_CLI_OPTIONS_H
#define ZELM_HOST_CLI_OPTIONS_H

#include <functional>
#include <string>
#include <vector>

#include "host/system/colour.h"

struct Option {
  char shortName;        // 0 for none
  const char* longName;  // never null
  bool takesValue;
  // False, with a one-line reason, for a value the option does not take.
  std::function<bool(const std::string& value, std::string& error)> apply;
};

// An option that is there or not.
Option flag(char shortName, const char* longName, bool& target);
// An option whose value is kept as it is.
Option text(char shortName, const char* longName, std::string& target);

// `--timeout SECONDS` of the commands that run the Windows helper and
// gnuplot: 0.001 to 86400 s, kept in milliseconds.
Option timeoutOption(int& milliseconds);

// `--color=auto|always|never`.
Option colourOption(ColourChoice& target);

// What every command takes, spelled and read the same way everywhere:
// -q/--quiet, --json, --json-file FILE (a file, never standard output:
// --json is that) and --color WHEN.
void addReportOptions(std::vector<Option>& options, bool& quiet, bool& json,
                      std::string& jsonFile, ColourChoice& colour);

// Their lines in every command's help.
std::string reportOptionsHelp();

// `-t WORD`-style options whose value is one of a list: false, with
// "OPTION takes one of NAMES, not "VALUE"", for any other.
bool oneOf(bool known, const std::string& option, const std::string& names,
           const std::string& value, std::string& error);

// Reads argv[first..argc) against `options`, applying each option as it
// comes, and keeps the operands in their order. False, with a one-line
// reason that ends with `helpHint` where a list of options would help
// ("linkhost --help lists them"), for an option the table does not hold,
// a missing or unwanted value, or a value its option refuses.
bool parseOptions(int argc, char** argv, int first, const std::vector<Option>& options,
                  std::vector<std::string>& operands, const std::string& helpHint,
                  std::string& error);

// The name among `candidates` nearest to `typed` when it is near enough to
// be what was meant (two edits, a swap of neighbours counting as one, and
// fewer than the name's length); else empty.
std::string nearestName(const std::string& typed,
                        const std::vector<std::string>& candidates);

#endif
