// A call run one machine instruction at a time, with a probe after every
// instruction: the way to hold another thread's view of a switch at each
// point of the code that makes it, the moments between two stores
// included, which no timing of two free threads reaches reliably.
#ifndef ZELM_HOST_VALIDATE_INSTRUCTION_STEPS_H
#define ZELM_HOST_VALIDATE_INSTRUCTION_STEPS_H

#include <string>

// Empty where this process can step itself (Linux on x86, with the trap
// flag and SIGTRAP, outside ThreadSanitizer, whose runtime the probe would
// re-enter); else why not.
std::string whyInstructionsCannotBeStepped();

// Runs call(callContext) with probe(probeContext) called after each of its
// instructions (and a few of the stepping's own), on the calling thread,
// from a signal handler: the probe may only use atomics and lock-free
// hand-offs. Stepping ends early when the probe returns false. False, with
// nothing run, where stepping is not possible.
bool runInstructionByInstruction(void (*call)(void*), void* callContext,
                                 bool (*probe)(void*), void* probeContext);

#endif
