// `linkhost validate MODULE...`: runs the checks of checks.h on each module,
// each group in a child process of its own, and reports every check.
#ifndef ZELM_HOST_VALIDATE_VALIDATE_H
#define ZELM_HOST_VALIDATE_VALIDATE_H

#include <cstdint>
#include <string>
#include <vector>

#include "host/system/colour.h"
#include "host/validate/check_selection.h"

constexpr int defaultGroupSeconds = 20;
constexpr int defaultDurationSeconds = 60;

struct ValidateOptions {
  std::vector<std::string> modules;  // checked in turn, each in a section of its own
  std::string module;                // the one being checked
  bool list = false;                 // list the checks; no module is needed
  int strictness = 5;
  bool json = false;     // the report as JSON on standard output, not as text
  std::string jsonFile;  // also the JSON report to this file; empty: none
  std::string junit;     // also the JUnit XML report to this file; empty: none
  // The text report holds only the failures and the summary line.
  bool quiet = false;
  bool verbose = false;  // the text report lists every check, not every group
  std::string only;      // a glob over check names; empty: all
  std::vector<Exclusion> exclusions;  // --exclude, then --exclude-file's lines
  std::string excludeFile;
  int timeoutMilliseconds = defaultGroupSeconds * 1000;
  std::uint32_t seed = 1;
  int durationMilliseconds = defaultDurationSeconds * 1000;
  bool durationGiven = false;  // --duration was given
  // The failing sequence of the sequences group, saved shrunk; empty: none.
  std::string saveFailure;
  // Plays the sequence of this file instead of the checks; empty: none.
  std::string replay;
  bool inProcess = false;  // the replay in linkhost's own process
  // Compares every block with this module's over the same sequences,
  // instead of the checks; empty: none.
  std::string against;
  ColourChoice colour = ColourChoice::automatic;
  std::string bridge;  // the Windows helper for a DLL; empty: the usual places
};

// Returns the exit status: 0 when every check passed, 1 when any failed, 2
// when a module cannot be validated at all (not a module file, no
// helper for a DLL, no check selected), 128 + n when signal n ended it.
int runValidation(const ValidateOptions& options);

#endif
