/*
 * Puts a command's failure on standard error and returns the matching exit status for the caller
 * to pass on.
 */
#include "host/system/command_status.h"

#include <unistd.h>

#include "host/system/exit_status.h"
#include "host/system/interruption.h"
#include "host/system/standard_streams.h"

int commandFailed(const std::string& reason) {
  std::fprintf(stderr, "linkhost: %s\n", reason.c_str());
  return exitFailed;
}

int usageFailed(const std::string& reason) {
  std::fprintf(stderr, "linkhost: %s\n", reason.c_str());
  return exitUsage;
}

// Call it only once endingSignal() is nonzero; with signal 2 it returns 130.
int interruptedBySignal(const std::string& what) {
  if (endingSignal() != brokenPipeSignal)
    std::fprintf(stderr, "linkhost: interrupted; %s\n", what.c_str());
  return exitStatusForSignal(endingSignal());
}

int reportOnStandardOutput(const std::string& text, const std::string& written) {
  return writeReport(STDOUT_FILENO, text, written);
}
