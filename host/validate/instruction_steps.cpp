/*
 * Runs a call on the calling thread with the x86 trap flag set, so that each instruction raises
 * SIGTRAP, whose handler runs the probe. A signal handler takes no argument of the caller's, so
 * the probe, its context and the stepping switch reach it through shared variables, which serve
 * one run at a time. On other platforms and under ThreadSanitizer nothing runs, and the reason is
 * given as text.
 */
#include "host/validate/instruction_steps.h"

#if defined(__SANITIZE_THREAD__)
#define ZELM_INSTRUCTION_STEPS_UNDER_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define ZELM_INSTRUCTION_STEPS_UNDER_TSAN 1
#endif
#endif

#if defined(__linux__) && (defined(__x86_64__) || defined(__i386__)) && \
    !defined(ZELM_INSTRUCTION_STEPS_UNDER_TSAN)

#include <signal.h>
#include <ucontext.h>

namespace {

constexpr unsigned long trapFlag = 0x100;

bool (*volatile stepProbe)(void*) = nullptr;
void* volatile stepProbeContext = nullptr;
volatile sig_atomic_t stepping = 0;

void afterInstruction(int, siginfo_t*, void* saved) {
  auto* context = static_cast<ucontext_t*>(saved);
  if (stepping && stepProbe(stepProbeContext)) return;
  stepping = 0;
  // Cleared in the saved registers, not the live ones: the kernel restores them when the handler
  // returns, so the call then goes on unstepped.
  context->uc_mcontext.gregs[REG_EFL] &= ~static_cast<greg_t>(trapFlag);
}

// The trap flag set, the processor traps after each instruction that
// follows; cleared, it stops.
inline void setTrapFlag() {
#if defined(__x86_64__)
  asm volatile("pushfq\n\torq $0x100, (%%rsp)\n\tpopfq" ::: "memory", "cc");
#else
  asm volatile("pushfl\n\torl $0x100, (%%esp)\n\tpopfl" ::: "memory", "cc");
#endif
}
inline void clearTrapFlag() {
#if defined(__x86_64__)
  // -257 is the complement of 0x100, so every other flag keeps its value.
  asm volatile("pushfq\n\tandq $-257, (%%rsp)\n\tpopfq" ::: "memory", "cc");
#else
  asm volatile("pushfl\n\tandl $-257, (%%esp)\n\tpopfl" ::: "memory", "cc");
#endif
}

}  // namespace

std::string whyInstructionsCannotBeStepped() { return ""; }

bool runInstructionByInstruction(void (*call)(void*), void* callContext,
                                 bool (*probe)(void*), void* probeContext) {
  struct sigaction action {};
  struct sigaction previous {};
  action.sa_sigaction = &afterInstruction;
  action.sa_flags = SA_SIGINFO;
  sigemptyset(&action.sa_mask);
  if (sigaction(SIGTRAP, &action, &previous) != 0) return false;
  // Set before the trap flag, as the first trap already reads all three.
  stepProbe = probe;
  stepProbeContext = probeContext;
  stepping = 1;
  setTrapFlag();
  call(callContext);
  clearTrapFlag();
  stepping = 0;
  sigaction(SIGTRAP, &previous, nullptr);
  return true;
}

#else

std::string whyInstructionsCannotBeStepped() {
#if defined(ZELM_INSTRUCTION_STEPS_UNDER_TSAN)
  return "ThreadSanitizer's runtime runs inside the stepped code, where the probe "
         "cannot run";
#else
  return "this platform gives a program no way to step its own instructions";
#endif
}

bool runInstructionByInstruction(void (*)(void*), void*, bool (*)(void*), void*) {
  return false;
}

#endif
