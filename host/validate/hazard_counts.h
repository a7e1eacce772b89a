// What an audio thread must never do, counted on the thread that asks:
// heap allocations, locks and sleeps.
//
// A native linkhost built without sanitizers defines the C library's entry
// points for these itself. The dynamic linker binds a module's calls to the
// program's definitions before the C library's, so every call the module
// makes passes a counter on its way to the C library. Elsewhere nothing is
// counted and whyHazardsAreNotCounted() says why: the sanitizers intercept
// the same calls for their own ends.
//
// The Windows helper counts a DLL's calls instead by patching the DLL's
// import address table (import_hooks_win32.cpp): the slots of the C
// runtime's and the system's functions of interest, and GetProcAddress.
#ifndef ZELM_HOST_VALIDATE_HAZARD_COUNTS_H
#define ZELM_HOST_VALIDATE_HAZARD_COUNTS_H

#include <cstdint>
#include <string>

struct HazardCounts {
  std::uint64_t allocations = 0;  // malloc and its kin; operator new comes through them
  std::uint64_t frees = 0;        // of a pointer other than null
  std::uint64_t locks = 0;  // mutexes, read-write and spin locks, semaphores, futex waits
  std::uint64_t sleeps = 0;  // sleeps and yields

  HazardCounts& operator+=(const HazardCounts& other) {
    allocations += other.allocations;
    frees += other.frees;
    locks += other.locks;
    sleeps += other.sleeps;
    return *this;
  }
};

// Empty when the calls a module makes on this thread are counted; else a
// plain reason why not. Where the interception is built in, it checks that
// calls looked up as a module looks them up do reach the counters.
std::string whyHazardsAreNotCounted();

// The same for the module whose code holds `moduleCode` (its factory), after
// doing what counting that module's calls takes: for a DLL, patching its
// imports, then checking that a call through a patched slot is counted.
std::string whyModuleHazardsAreNotCounted(const void* moduleCode);

// Switches counting on the calling thread on or off and returns whether it
// was on. Only that thread's calls are counted, and only while it is on
// (in the Windows helper, by one thread at a time).
bool countHazards(bool on);

// All the calling thread has counted so far. Reading it counts nothing.
HazardCounts hazardsCounted();

#endif
