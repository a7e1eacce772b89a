// How a linkhost command ends when it cannot do what it was asked: one line
// on standard error, "linkhost: ...", and the exit status for it
// (exit_status.h).
#ifndef ZELM_HOST_SYSTEM_COMMAND_STATUS_H
#define ZELM_HOST_SYSTEM_COMMAND_STATUS_H

#include <cstdio>
#include <cstdlib>
#include <string>

// The work failed: status 1.
int commandFailed(const std::string& reason);
// The command line asks for what cannot be done: status 2.
int usageFailed(const std::string& reason);
// An ending signal ended the run, however the step it stopped failed:
// "interrupted; WHAT" and 128 + n. A broken pipe ends it silently, as
// SIGPIPE itself would.
int interruptedBySignal(const std::string& what);
// Writes a report to standard output (writeReport of standard_streams.h).
int reportOnStandardOutput(const std::string& text, const std::string& written);

#ifndef _WIN32
// What `print` writes to the FILE it is given, in one piece, so that a
// report goes out whole or not at all.
template <typename Print>
std::string printedText(Print print) {
  char* text = nullptr;
  std::size_t size = 0;
  FILE* memory = open_memstream(&text, &size);
  if (memory == nullptr) return {};
  print(memory);
  std::fclose(memory);
  std::string result(text, size);
  std::free(text);
  return result;
}
#endif

#endif
