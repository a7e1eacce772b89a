/*
 * Measures hazards as differences: opening a watch stores the thread's counter values and turns
 * counting on, and counts() subtracts them from the current ones. Message boxes have a separate
 * counter, fed by a hook and zeroed at the start. These values are thread-local rather than
 * members, so a second watch on the same thread would overwrite the first one's start.
 */
#include "tests/realtime/hazard_probe.h"

#include <cstdio>

#include "host/validate/hazard_counts.h"

#if !defined(_WIN32)
#include "platform/user32.h"
#endif

std::string WatchedHazards::describe() const {
  // Six numbers of up to 20 digits plus 68 characters of wording make 188, which fits with the
  // terminator.
  char text[200];
  std::snprintf(
      text, sizeof text,
      "%llu allocations, %llu frees, %llu locks, %llu sleeps, %llu system calls, "
      "%llu message boxes",
      static_cast<unsigned long long>(allocations),
      static_cast<unsigned long long>(frees), static_cast<unsigned long long>(locks),
      static_cast<unsigned long long>(sleeps),
      static_cast<unsigned long long>(systemCalls),
      static_cast<unsigned long long>(messageBoxes));
  return text;
}

namespace {

// Constant-initialised, as the interception's own counters are.
thread_local HazardCounts countedBefore;
thread_local std::uint64_t messageBoxesShown = 0;
thread_local bool watching = false;

#if !defined(_WIN32)
void countMessageBox(void*, HWND, const char*, const char*, UINT) {
  // The flag belongs to the thread the hook runs on, so threads without a watch add nothing.
  if (watching) ++messageBoxesShown;
}
#endif

}  // namespace

// A DLL's calls are counted only by the validator's helper, which patches
// the DLL's imports; the module's own Windows tests have no such probe.
bool hazardProbeAvailable() {
#if defined(_WIN32)
  return false;
#else
  static const bool available = whyHazardsAreNotCounted().empty();
  return available;
#endif
}

HazardWatch::HazardWatch() {
  if (!hazardProbeAvailable()) return;
#if !defined(_WIN32)
  SetMessageBoxHook(&countMessageBox, nullptr);
#endif
  messageBoxesShown = 0;
  countedBefore = hazardsCounted();
  watching = true;
  countHazards(true);
}

HazardWatch::~HazardWatch() {
  if (!hazardProbeAvailable()) return;
  countHazards(false);
  watching = false;
#if !defined(_WIN32)
  SetMessageBoxHook(nullptr, nullptr);
#endif
}

WatchedHazards HazardWatch::counts() const {
  if (!hazardProbeAvailable()) return {};
  // Counting pauses during the reading and then returns to its previous state, so the watch can go
  // on.
  const bool was = countHazards(false);
  const HazardCounts now = hazardsCounted();
  countHazards(was);
  WatchedHazards counts;
  counts.allocations = now.allocations - countedBefore.allocations;
  counts.frees = now.frees - countedBefore.frees;
  counts.locks = now.locks - countedBefore.locks;
  counts.sleeps = now.sleeps - countedBefore.sleeps;
  counts.systemCalls = now.systemCalls - countedBefore.systemCalls;
  counts.messageBoxes = messageBoxesShown;
  return counts;
}
