/*
 * Keeps the first signal that asks the program to end, and kills the remembered children when one
 * arrives. The handler does not exit: ordinary code has to ask endingSignal and stop by itself.
 * Handler and main code share the child slots, which are claimed and cleared by single atomic
 * exchanges.
 */
#include "host/interruption.h"

#include <signal.h>

#include <atomic>
#include <csignal>
#include <initializer_list>

namespace {

volatile std::sig_atomic_t arrivedSignal = 0;

// Lock-free slots, so the handler can read them whatever the main thread
// is doing; 0 is an empty slot.
constexpr int childSlots = 16;
std::atomic<pid_t> children[childSlots];
static_assert(std::atomic<pid_t>::is_always_lock_free);

void noteEndingSignal(int signal) {
  if (arrivedSignal == 0) arrivedSignal = signal;
  endChildren();
}

}  // namespace

void catchEndingSignals() {
  struct sigaction action {};
  action.sa_handler = &noteEndingSignal;
  sigemptyset(&action.sa_mask);
  for (int signal : {SIGHUP, SIGINT, SIGTERM, SIGQUIT})
    sigaction(signal, &action, nullptr);
  std::signal(SIGPIPE, SIG_IGN);
}

int endingSignal() { return arrivedSignal; }

void noteBrokenPipe() {
  if (arrivedSignal == 0) arrivedSignal = SIGPIPE;
  endChildren();
}

// False when all 16 slots are taken; endChildren will then not reach that child.
bool rememberChild(pid_t child) {
  for (std::atomic<pid_t>& slot : children) {
    pid_t empty = 0;
    if (slot.compare_exchange_strong(empty, child)) return true;
  }
  return false;
}

// A reaped child's pid may be given to another process, which endChildren would kill if the slot
// still held it.
void forgetChild(pid_t child) {
  for (std::atomic<pid_t>& slot : children) {
    pid_t expected = child;
    slot.compare_exchange_strong(expected, 0);
  }
}

void endChildren() {
  for (std::atomic<pid_t>& slot : children) {
    const pid_t child = slot.load();
    if (child > 0) kill(child, SIGKILL);
  }
}
