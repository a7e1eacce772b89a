// Runs a program as a user at a shell would, and keeps what it said.
#ifndef ZELM_TESTS_LINKHOST_RUN_PROGRAM_H
#define ZELM_TESTS_LINKHOST_RUN_PROGRAM_H

#include <string>
#include <vector>

struct ProgramResult {
  int status = -1;         // the exit status; 128 + the signal for a killed program
  long peakKilobytes = 0;  // the most memory it held (its maximum resident set)
  std::string out;
  std::string err;
};

// Runs `arguments` (the first is the program's path) in `directory`, with
// standard input from /dev/null.
ProgramResult runProgram(const std::vector<std::string>& arguments,
                         const std::string& directory);

#endif
