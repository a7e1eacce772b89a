// Counts what a real-time thread must never do (heap allocation, locks,
// sleeps, message boxes) while a watch is open on the calling thread.
//
// The native build without sanitizers intercepts the C library's entry
// points in the test program itself, the way plug-in validators do, so every
// call the module makes reaches the counters. Elsewhere (the sanitizers
// intercept the same calls; Windows has no such interposition) the probe is
// absent and the tests that need it say so and skip.
#ifndef ZELM_TESTS_REALTIME_HAZARD_PROBE_H
#define ZELM_TESTS_REALTIME_HAZARD_PROBE_H

#include <cstdint>
#include <string>

struct HazardCounts {
  std::uint64_t allocations = 0;  // malloc and friends, operator new through them
  std::uint64_t frees = 0;
  std::uint64_t locks = 0;   // mutexes, read-write locks, spin locks, semaphores, waits
  std::uint64_t sleeps = 0;  // sleeps, yields, futex waits
  std::uint64_t messageBoxes = 0;
  std::uint64_t total() const {
    return allocations + frees + locks + sleeps + messageBoxes;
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
  HazardCounts counts() const;
};

#endif
