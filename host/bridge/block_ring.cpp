#include "host/bridge/block_ring.h"

#include <algorithm>

#if defined(__i386__) || defined(__x86_64__)
#include <immintrin.h>
#endif

namespace bridge {

namespace {

// A render's blocks go this many at a time at most; a ring holds no more
// than this much memory, so that many inputs take fewer slots.
constexpr std::uint32_t mostSlots = 32;
constexpr std::uint64_t mostRingBytes = 16u << 20;

}  // namespace

void spinPause() {
#if defined(__i386__) || defined(__x86_64__)
  _mm_pause();
#endif
}

RingShape ringShapeFor(std::int32_t inputCount) {
  RingShape shape;
  shape.inputCount = std::uint32_t(std::max(inputCount, 1));
  shape.slotCount = std::uint32_t(
      std::clamp<std::uint64_t>(mostRingBytes / shape.slotBytes(), 1, mostSlots));
  return shape;
}

}  // namespace bridge
