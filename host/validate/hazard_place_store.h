// The fixed store of the places a counting thread's hazards came from.
// It is filled inside the interception, so it neither allocates nor locks:
// trivial and constant-initialised, fit for thread-local storage.
#ifndef ZELM_HOST_VALIDATE_HAZARD_PLACE_STORE_H
#define ZELM_HOST_VALIDATE_HAZARD_PLACE_STORE_H

#include <cstdint>

#include "host/validate/hazard_counts.h"

// Holds the distinct places in the order first seen, found again by a linear scan from the front.
// Entries below `count` are live; clearing resets the two counters alone, so old entries stay in
// memory until add() writes over them. frameCount must not exceed HazardPlace::maxFrames.
struct HazardPlaceStore {
  static constexpr int capacity = HazardPlaceRoom;
  HazardPlace places[capacity];
  int count = 0;
  std::uint64_t dropped = 0;

  void add(std::uint64_t HazardCounts::*hazard, const char* call, const char* context,
           const void* const* frames, int frameCount) {
    for (int i = 0; i < count; ++i) {
      HazardPlace& place = places[i];
      // Names are compared by address, not by text: equal texts at two addresses make two places.
      if (place.hazard != hazard || place.call != call || place.context != context ||
          place.frameCount != frameCount)
        continue;
      bool same = true;
      for (int frame = 0; frame < frameCount && same; ++frame)
        same = place.frames[frame] == frames[frame];
      if (same) {
        ++place.times;
        return;
      }
    }
    // A known place has returned above, so its `times` still grows when the store is full.
    if (count == capacity) {
      ++dropped;
      return;
    }
    HazardPlace& place = places[count++];
    place.hazard = hazard;
    place.call = call;
    place.context = context;
    place.frameCount = frameCount;
    for (int frame = 0; frame < frameCount; ++frame) place.frames[frame] = frames[frame];
    place.times = 1;
  }

  int copy(HazardPlace* into, int room, std::uint64_t* droppedCalls) const {
    // With count 5 and room 3, the first three places are copied and 3 is returned.
    const int copied = count < room ? count : room;
    for (int i = 0; i < copied; ++i) into[i] = places[i];
    if (droppedCalls != nullptr) *droppedCalls = dropped;
    return copied;
  }

  void clear() {
    count = 0;
    dropped = 0;
  }
};

#endif
