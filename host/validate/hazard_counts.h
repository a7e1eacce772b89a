// What an audio thread must never do, counted on the thread that asks:
// heap allocations, locks, sleeps, and I/O and other system calls; with
// the first few places each kind was done from.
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
  std::uint64_t sleeps = 0;       // sleeps and yields
  std::uint64_t systemCalls = 0;  // files, sockets, mappings: I/O and the like

  HazardCounts& operator+=(const HazardCounts& other) {
    allocations += other.allocations;
    frees += other.frees;
    locks += other.locks;
    sleeps += other.sleeps;
    systemCalls += other.systemCalls;
    return *this;
  }
};

// Where a counted call came from: the call's name and the return
// addresses of the innermost frames above the interception, the caller's
// first. Places are kept apart by hazard (the member of HazardCounts it
// counts in), call, context and frames.
struct HazardPlace {
  static constexpr int maxFrames = 4;
  std::uint64_t HazardCounts::*hazard = nullptr;
  const char* call = nullptr;
  const char* context = nullptr;  // what hazardContext() was at the call
  const void* frames[maxFrames] = {};
  int frameCount = 0;
  std::uint64_t times = 0;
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

// A name for what the calling thread does from now on (a static text, such
// as the operation it calls), kept with each place counted.
void setHazardContext(const char* context);

// The distinct places the calling thread counted, in the order first seen,
// at most `room` of them; a place seen again adds to its `times`. Once the
// thread's fixed store is full, new places are counted but not kept, and
// `dropped` (when given) says how many calls that was.
constexpr int HazardPlaceRoom = 32;  // the most places a thread keeps
int hazardPlaces(HazardPlace* places, int room, std::uint64_t* dropped = nullptr);
void forgetHazardPlaces();

// "file: symbol+0x2c" for a frame, the module's file name and the nearest
// symbol (or, in a DLL, the export or the section) with the offset from it;
// "file+0x1234" when nothing nearer is known. It may read files and
// allocate: call it with counting off.
std::string codePlaceText(const void* address);
// Whether the frame lies in the C or C++ runtime or the system's own
// libraries rather than in code of a module's own.
bool inSystemLibrary(const void* address);

#endif
