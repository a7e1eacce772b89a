#include "host/system/interruption.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <initializer_list>

namespace {

volatile std::sig_atomic_t arrivedSignal = 0;
void (*volatile leftoverRemover)() = nullptr;

// How long the run has, after an ending signal, to end by itself.
constexpr unsigned graceSeconds = 2;

// Lock-free slots, so the handler can read them whatever the main thread
// is doing; 0 is an empty slot.
constexpr int childSlots = 16;
std::atomic<pid_t> children[childSlots];
static_assert(std::atomic<pid_t>::is_always_lock_free);
static_assert(SIGPIPE == brokenPipeSignal && SIGINT == interruptSignal);

void sayFromHandler(const char* text) {
  const ssize_t written = write(STDERR_FILENO, text, std::strlen(text));
  static_cast<void>(written);  // nothing more can be done about a failure
}

// Ends the run from a signal handler. Only async-signal-safe calls.
[[noreturn]] void endFromHandler() {
  endChildren();
  if (leftoverRemover != nullptr) leftoverRemover();
  const int signal = arrivedSignal;
  // A broken pipe ends a run silently, as SIGPIPE itself would.
  if (signal != SIGPIPE) sayFromHandler("linkhost: interrupted; no output was written\n");
  _exit(exitStatusForSignal(signal));
}

void noteEndingSignal(int signal) {
  if (arrivedSignal != 0) endFromHandler();
  // The interrupted code may be about to read errno; a kill of a group that
  // is gone sets it.
  const int interruptedErrno = errno;
  arrivedSignal = signal;
  endChildren();
  alarm(graceSeconds);
  errno = interruptedErrno;
}

void endAfterGrace(int) {
  if (arrivedSignal != 0) endFromHandler();
}

}  // namespace

void catchEndingSignals(void (*removeLeftovers)()) {
  leftoverRemover = removeLeftovers;
  struct sigaction action {};
  action.sa_handler = &noteEndingSignal;
  sigemptyset(&action.sa_mask);
  // One handler at a time: a second signal waits for the first to be noted.
  for (int signal : {SIGHUP, SIGINT, SIGTERM, SIGQUIT})
    sigaddset(&action.sa_mask, signal);
  sigaddset(&action.sa_mask, SIGALRM);
  for (int signal : {SIGHUP, SIGINT, SIGTERM, SIGQUIT})
    sigaction(signal, &action, nullptr);
  struct sigaction grace = action;
  grace.sa_handler = &endAfterGrace;
  sigaction(SIGALRM, &grace, nullptr);
  std::signal(SIGPIPE, SIG_IGN);
}

int endingSignal() { return arrivedSignal; }

void noteBrokenPipe() {
  if (arrivedSignal == 0) {
    arrivedSignal = SIGPIPE;
    alarm(graceSeconds);
  }
  endChildren();
}

bool rememberChild(pid_t child) {
  for (std::atomic<pid_t>& slot : children) {
    pid_t empty = 0;
    if (slot.compare_exchange_strong(empty, child)) return true;
  }
  return false;
}

void forgetChild(pid_t child) {
  for (std::atomic<pid_t>& slot : children) {
    pid_t expected = child;
    slot.compare_exchange_strong(expected, 0);
  }
}

void endChildren() {
  for (std::atomic<pid_t>& slot : children) {
    const pid_t child = slot.load();
    if (child <= 0) continue;
    kill(child, SIGKILL);
    // A child in a process group of its own takes what it started with it;
    // for any other child no group has its number.
    kill(-child, SIGKILL);
  }
}
