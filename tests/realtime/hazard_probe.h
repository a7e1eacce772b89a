// Counts what a real-time thread must never do (heap allocation, locks,
// sleeps, I/O and other system calls, message boxes) while a watch is open
// on the calling thread.
//
// The allocations, locks, sleeps and system calls are counted by the validator's own
// interception (host/validate/hazard_counts.h), built into the test program
// as it is into linkhost: in the native build without sanitizers every call
// the module makes passes its counters. Elsewhere (the sanitizers intercept
// the same calls; Windows has no such interposition) the probe is absent and
// the tests that need it say so and skip. Message boxes are counted through
// the user32 stand-in's hook.
#ifndef ZELM_TESTS_REALTIME_HAZARD_PROBE_H
#define ZELM_TESTS_REALTIME_HAZARD_PROBE_H

#include <cstdint>
#include <string>

struct WatchedHazards {
  std::uint64_t allocations = 0;  // malloc and friends, operator new through them
  std::uint64_t frees = 0;
  std::uint64_t locks = 0;   // mutexes, read-write locks, spin locks, semaphores, waits
  std::uint64_t sleeps = 0;  // sleeps and yields
  std::uint64_t systemCalls = 0;  // files, sockets, mappings
  std::uint64_t messageBoxes = 0;
  std::uint64_t total() const {
    return allocations + frees + locks + sleeps + systemCalls + messageBoxes;
  }
  std::string describe() const;
};

// True when the calls are intercepted in this build.
bool hazardProbeAvailable();

// Counts the hazards of the calling thread between construction and
// counts(); other threads are not counted.
class HazardWatch {
 public:
  HazardWatch();
  ~HazardWatch();
  HazardWatch(const HazardWatch&) = delete;
  HazardWatch& operator=(const HazardWatch&) = delete;
  WatchedHazards counts() const;
};

#endif
