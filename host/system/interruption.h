// How a run of linkhost ends early: the signals that stop it, and the child
// processes (gnuplot, the Windows helper) that must not outlive it.
//
// SIGHUP (a closed terminal), SIGINT, SIGTERM and SIGQUIT are noted, not
// obeyed at once: the render stops at its next check, removes its temporary
// files and exits with 128 + the signal's number. The handler also ends
// every child linkhost started, so a read from a helper returns at once
// rather than waiting for an answer that will not come. SIGPIPE is ignored
// (a dead helper is a failed write, not our end); a writer whose reader went
// away calls noteBrokenPipe, and the run then ends as SIGPIPE would end it.
//
// A run that has not ended within two seconds of the signal (a step stuck
// where it never returns to the check), or a second ending
// signal, ends it from the handler itself: the leftovers are removed, the
// children killed, and the exit status is the same.
#ifndef ZELM_HOST_SYSTEM_INTERRUPTION_H
#define ZELM_HOST_SYSTEM_INTERRUPTION_H

#include <sys/types.h>

#include "host/system/exit_status.h"

// Installs the handlers; call once, before any child starts.
// `removeLeftovers`, if given, must be safe in a signal handler: it removes
// the temporary files when the run is ended from the handler.
void catchEndingSignals(void (*removeLeftovers)() = nullptr);

// 0 while the run may go on, else the number of the signal that ends it.
// Safe in a signal handler.
int endingSignal();

// A stream's reader went away (EPIPE): the run ends as if SIGPIPE arrived.
void noteBrokenPipe();

// The children an ending signal ends (with SIGKILL: a stopped or hung child
// cannot ignore it). ChildProcess registers each child it starts and forgets
// it once it has exited, before reaping it, so its number is never reused
// while remembered. At most 16 at a time; false when there is no room.
bool rememberChild(pid_t child);
void forgetChild(pid_t child);
// Kills every remembered child, and the process group of each that leads
// one. Safe in a signal handler.
void endChildren();

#ifdef _WIN32
// On Windows the ending signals are the console's events: Ctrl-C and
// Ctrl-Break end a run as SIGINT does, closing the console as SIGHUP, and
// a logoff or shutdown as SIGTERM. The children are job objects (their
// HANDLE), which endChildren terminates whole, each process in them with
// it, from the thread the console's event comes on.
bool rememberJob(void* job);
void forgetJob(void* job);
#endif

#endif
