// The reference host of the "audio" link type: shows what a host sees of a
// module (`linkhost info`), renders sound through a chain of its links
// (`linkhost render`), measures the DC filter's response (`linkhost
// response`), validates a module (`linkhost validate`) and plays it live
// (`linkhost play`). `linkhost --help`
// describes them. Each command's work is its layer's; here the command line
// is read and the command chosen.
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <string>

#include "host/cli/cli.h"
#include "host/system/command_status.h"
#include "host/system/exit_status.h"
#include "host/system/interruption.h"
#include "host/system/pending_file.h"
#include "host/system/standard_streams.h"

namespace {

// Writes to standard error from a signal handler.
void sayFromHandler(const char* text) {
  const ssize_t written = write(STDERR_FILENO, text, std::strlen(text));
  static_cast<void>(written);  // nothing more can be done about a failure
}

// A module runs in a process of its own, never in linkhost's: a crash here
// is linkhost's own. Say so in one line and leave no temporary file behind.
// Only async-signal-safe calls here.
void reportCrash(int signal) {
  PendingFile::removeAllAfterCrash();
  endChildren();
  sayFromHandler("linkhost: crashed with ");
  sayFromHandler(signal == SIGSEGV  ? "SIGSEGV"
                 : signal == SIGBUS ? "SIGBUS"
                 : signal == SIGILL ? "SIGILL"
                 : signal == SIGFPE ? "SIGFPE"
                                    : "SIGABRT");
  sayFromHandler("; no output was written\n");
  _exit(exitFailed);
}

void catchCrashes() {
  struct sigaction action {};
  action.sa_handler = &reportCrash;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESETHAND;
  for (int signal : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT})
    sigaction(signal, &action, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  catchEndingSignals(&PendingFile::removeAllAfterCrash);
  catchCrashes();
  holdClosedStandardStreams();
  Command command;
  std::string error;
  if (!parseCommandLine(argc, argv, command, error)) return usageFailed(error);
  switch (command.kind) {
    case Command::Kind::help:
      return reportOnStandardOutput(helpText(command.helpTopic), "");
    case Command::Kind::version:
      return reportOnStandardOutput(versionText(), "");
    case Command::Kind::info:
      return runInfo(command.info);
    case Command::Kind::render:
      return runRender(command.render);
    case Command::Kind::response:
      return runResponse(command.response);
    case Command::Kind::validate:
      return runValidation(command.validate);
    case Command::Kind::play:
#if ZELM_LINKHOST_PLAYS
      return runPlay(command.play);
#else
      return commandFailed(
          "this linkhost was built without JACK, so it cannot play (build it with "
          "Debian's libjack-jackd2-dev installed)");
#endif
  }
  return exitUsage;
}
