// The exit statuses of every linkhost command.
#ifndef ZELM_HOST_SYSTEM_EXIT_STATUS_H
#define ZELM_HOST_SYSTEM_EXIT_STATUS_H

// The command did all it was asked.
constexpr int exitOk = 0;
// It ran and failed: a check failed, a module failed, a file could not be
// written.
constexpr int exitFailed = 1;
// The command line does not fit: an unknown option, a missing operand, a
// file that is not what the command takes.
constexpr int exitUsage = 2;
// The run was ended by `signal` (130 for Ctrl-C, 141 for a reader that
// went away).
constexpr int exitStatusForSignal(int signal) { return 128 + signal; }
// The signal a run ends with when the reader of its output went away:
// SIGPIPE's number, which Windows, having no such signal, takes over, so
// that both systems exit 141 for it.
constexpr int brokenPipeSignal = 13;
// Ctrl-C's: SIGINT's number, 130 on both systems.
constexpr int interruptSignal = 2;

#endif
