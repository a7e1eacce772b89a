// One sequence of operations (sequences/operation_text.h) played on its own:
// the failing sequence of the sequences group saved shrunk
// (`linkhost validate MODULE --save-failure FILE`), and a saved sequence
// played again (`--replay FILE`, with `--in-process` inside linkhost).
#ifndef ZELM_HOST_VALIDATE_REPLAYS_H
#define ZELM_HOST_VALIDATE_REPLAYS_H

#include <cstdint>
#include <string>
#include <vector>

#include "host/system/report_file.h"
#include "host/validate/reports.h"
#include "host/validate/validate.h"

// How one play of a sequence went.
struct SequenceOutcome {
  bool failed = false;
  std::string failure;  // the first broken promise with its step, or the crash
  long step = -1;       // the operation that failed, counted from 0; -1: none
};

// What a child process that plays a module becomes before it loads it: a
// process group of its own, ended whole with what the module started, and
// killed with its parent; every signal at its default; /dev/null for its
// standard input and output; no core file.
void becomeModulePlayer();

// Plays `bytes` on the module apart from linkhost: a native module in a
// child process of its own, which loads it afresh, a DLL in a Windows helper
// of its own (`bridge` as --bridge gives it). A crash, an exit or outlasting
// `limitMilliseconds` is a failure.
SequenceOutcome playApart(const std::string& module, const std::string& bridge,
                          const std::vector<std::uint8_t>& bytes, int limitMilliseconds);

// The smallest sequence found that still fails, from a failing one: whole
// runs of operations dropped, halving the run while nothing more drops,
// then argument bytes made 0. Every candidate plays apart (playApart); at
// most `tries` candidates and `milliseconds` of them.
std::vector<std::uint8_t> shrinkFailure(const std::string& module,
                                        const std::string& bridge,
                                        std::vector<std::uint8_t> bytes, int tries,
                                        int milliseconds);

// After a run: when the sequences group failed on a sequence that fails again
// on its own, saves it shrunk to `file` (--save-failure) and ends the
// failure's detail with the replay command; else the detail says why nothing
// was saved. False, with `error`, when the file could not be written.
bool saveSequenceFailure(const ValidateOptions& options, ValidationReport& report,
                         ReportFile& file, std::string& error);

// `--replay FILE`: 0 when the sequence plays as the contract says, 1 when
// it fails, 2 when the file is not a sequence.
int replaySequence(const ValidateOptions& options);

#endif
