// The host's side of the binary interface, declared here on its own, apart
// from the module's headers and from contract/link_type_abi.h: tests that
// call the module by slot index use these, and the contract is checked
// against them, so a table or structure that drifts from what a host passes
// fails even when the contract, the module's headers and its code agree.
#ifndef ZELM_TESTS_HOST_SIDE_ABI_H
#define ZELM_TESTS_HOST_SIDE_ABI_H

#include <cstdint>
#include <cstdlib>

#include "tests/slot_caller.h"

namespace host_side {

using i32 = std::int32_t;

// What a host sizes by: a block of at most 256 frames of 2 channels, the
// statuses Initialize registers, and the slots of its services object.
constexpr i32 maxFrames = 256;
constexpr i32 blockSamples = 512;
constexpr i32 statusCount = 3;
constexpr int servicesSlots = 26;

struct Descriptor {
  double** buffers;
  i32 frames;
  i32* channelCounts;
  i32 bufferCount;
};

struct List {
  i32 count;
  i32* items;
};

// A host services object: 25 operations the module must never call, then
// RegisterStatus, which hands out ids from 500 and frees the bitmap.
struct Services {
  void** table = slots;
  void* slots[servicesSlots];
  i32 registered = 0;

  static i32 ZELM_SLOT_CALL registerStatus(Services* self, void* bitmap, const char*) {
    releaseBitmapHandle(bitmap);
    return 500 + self->registered++;
  }
  static void ZELM_SLOT_CALL neverCalled(Services*) { std::abort(); }

  Services() {
    for (int i = 0; i < servicesSlots - 1; ++i)
      slots[i] = reinterpret_cast<void*>(&neverCalled);
    slots[servicesSlots - 1] = reinterpret_cast<void*>(&registerStatus);
  }
  Services(const Services&) = delete;
  Services& operator=(const Services&) = delete;
};

}  // namespace host_side

#endif
