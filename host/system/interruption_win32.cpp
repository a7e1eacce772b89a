// The ending signals of interruption.h as Windows gives them: the console's
// events, which come on a thread of their own.
#include <windows.h>

#include <atomic>
#include <cstring>

#include "host/system/interruption.h"

namespace {

std::atomic<int> arrivedSignal{0};
void (*volatile leftoverRemover)() = nullptr;

// How long the run has, after an ending event, to end by itself.
constexpr DWORD graceMilliseconds = 2000;

constexpr int jobSlots = 64;
std::atomic<void*> jobs[jobSlots];

constexpr int hangupSignal = 1;
constexpr int terminateSignal = 15;

void say(const char* text) {
  DWORD written = 0;
  WriteFile(GetStdHandle(STD_ERROR_HANDLE), text, DWORD(std::strlen(text)), &written,
            nullptr);
}

[[noreturn]] void endNow() {
  endChildren();
  if (leftoverRemover != nullptr) leftoverRemover();
  const int signal = arrivedSignal.load();
  if (signal != brokenPipeSignal) say("linkhost: interrupted; no output was written\n");
  TerminateProcess(GetCurrentProcess(), UINT(exitStatusForSignal(signal)));
  for (;;) Sleep(INFINITE);
}

// The event is noted and every job ended at once, so that the run sees its
// groups end and stops; a run that has not ended within the grace, or a
// second event, ends here.
BOOL WINAPI noteConsoleEvent(DWORD event) {
  const int signal = event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT ? interruptSignal
                     : event == CTRL_CLOSE_EVENT                        ? hangupSignal
                                                                        : terminateSignal;
  int none = 0;
  if (!arrivedSignal.compare_exchange_strong(none, signal)) endNow();
  endChildren();
  Sleep(graceMilliseconds);
  endNow();
}

}  // namespace

void catchEndingSignals(void (*removeLeftovers)()) {
  leftoverRemover = removeLeftovers;
  SetConsoleCtrlHandler(&noteConsoleEvent, TRUE);
}

int endingSignal() { return arrivedSignal.load(); }

void noteBrokenPipe() {
  int none = 0;
  arrivedSignal.compare_exchange_strong(none, brokenPipeSignal);
  endChildren();
}

bool rememberJob(void* job) {
  for (std::atomic<void*>& slot : jobs) {
    void* empty = nullptr;
    if (slot.compare_exchange_strong(empty, job)) return true;
  }
  return false;
}

void forgetJob(void* job) {
  for (std::atomic<void*>& slot : jobs) {
    void* expected = job;
    slot.compare_exchange_strong(expected, nullptr);
  }
}

void endChildren() {
  for (std::atomic<void*>& slot : jobs)
    if (void* job = slot.load()) TerminateJobObject(static_cast<HANDLE>(job), 1);
}
