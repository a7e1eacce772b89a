// The memory a render's blocks travel through between linkhost and the
// process that hosts the module: a header and a ring of block slots, which
// both map (see bridge_protocol.h). linkhost writes a block's frame count,
// switch word and inputs into the slot of its number, then counts it in
// `submitted`; the process runs it, leaves the sum before the treatment and
// the output in the same slot, and counts it in `completed`. A block whose
// slot is counted in `submitted` is the process's until `completed` counts
// it; every other slot is linkhost's. A frame count of 0 ends the render.
//
// Both sides are x86 (the helper 32-bit, linkhost 64-bit), with the same
// layout of these fields and the same ordering of memory: the counters are
// lock-free 32-bit atomics, each on a cache line of its own, and count up
// with wrap-around.
//
// A side that waits for the other's counter spins a while, then sleeps on
// its pipe: it sets its `waiting` flag and reads one doorbell byte; the
// other side, once it has counted, takes the flag back and writes that
// byte. Whoever takes the flag from 1 to 0 owns the byte: the waiter that
// takes its own flag back because the count came meanwhile reads the byte
// the other side is writing only if the other side took it first. So the
// pipe holds no byte nobody reads, and only small words ever cross it.
#ifndef ZELM_HOST_BRIDGE_BLOCK_RING_H
#define ZELM_HOST_BRIDGE_BLOCK_RING_H

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>

#include "host/hosting/link_chain.h"

namespace bridge {

constexpr std::uint32_t ringMagic = 0x474E5242;  // "BRNG"
// What a sleeping side is woken with.
constexpr unsigned char doorbell = 'D';

using Counter = std::atomic<std::uint32_t>;
static_assert(Counter::is_always_lock_free, "a counter both processes share");

struct alignas(64) RingHeader {
  std::uint32_t magic;
  std::uint32_t version;
  std::uint32_t inputCount;
  std::uint32_t slotCount;
  alignas(64) Counter submitted;  // by linkhost
  alignas(64) Counter completed;  // by the process
  alignas(64) Counter hostWaiting;
  alignas(64) Counter processWaiting;
};
static_assert(sizeof(RingHeader) == 320, "the same layout on both sides");

struct alignas(64) SlotHeader {
  std::int32_t frames;
  std::uint32_t switches;  // switchWord's
};
static_assert(sizeof(SlotHeader) == 64, "the same layout on both sides");

// The sizes of a ring for `inputCount` inputs of `slotCount` slots. A slot
// holds its header, every input's block, the sum before the treatment and
// the output, a whole block each.
struct RingShape {
  std::uint32_t inputCount = 1;
  std::uint32_t slotCount = 1;

  std::uint64_t slotBytes() const {
    return sizeof(SlotHeader) +
           (std::uint64_t{inputCount} + 2) * LinkChain::blockSamples * sizeof(double);
  }
  std::uint64_t totalBytes() const {
    return sizeof(RingHeader) + slotCount * slotBytes();
  }
};

// As many slots as a render sends ahead at once, fewer for many inputs.
RingShape ringShapeFor(std::int32_t inputCount);

// A ring mapped at `memory`, `shape.totalBytes()` long.
class BlockRing {
 public:
  BlockRing(void* memory, const RingShape& shape)
      : base(static_cast<unsigned char*>(memory)), shape(shape) {}

  RingHeader& header() const { return *reinterpret_cast<RingHeader*>(base); }
  // The slot of block number `block`.
  SlotHeader& slot(std::uint32_t block) const {
    return *reinterpret_cast<SlotHeader*>(slotBase(block));
  }
  double* input(std::uint32_t block, std::uint32_t index) const {
    return samples(block) + std::size_t(index) * LinkChain::blockSamples;
  }
  double* before(std::uint32_t block) const { return input(block, shape.inputCount); }
  double* after(std::uint32_t block) const { return input(block, shape.inputCount + 1); }
  std::uint32_t slotCount() const { return shape.slotCount; }

 private:
  unsigned char* slotBase(std::uint32_t block) const {
    return base + sizeof(RingHeader) + std::size_t(block % shape.slotCount) * slotBytes();
  }
  double* samples(std::uint32_t block) const {
    return reinterpret_cast<double*>(slotBase(block) + sizeof(SlotHeader));
  }
  std::size_t slotBytes() const { return std::size_t(shape.slotBytes()); }

  unsigned char* base;
  RingShape shape;
};

// One step of a spin: a hint to the processor that this is one.
void spinPause();

// Spins for up to `microseconds` until `done()`; true once it is. The other
// side's count most often comes within microseconds, far sooner than a
// process that slept on its pipe is woken.
template <typename Done>
bool spinUntil(Done done, int microseconds) {
  using Clock = std::chrono::steady_clock;
  const auto end = Clock::now() + std::chrono::microseconds(microseconds);
  for (;;) {
    // The clock is read now and then: a step is far shorter than a reading.
    for (int i = 0; i < 64; ++i) {
      if (done()) return true;
      spinPause();
    }
    if (Clock::now() >= end) return done();
  }
}

// Counts `value` in `counter`, then wakes the other side if it sleeps on
// `waiting`; false when the doorbell could not be written.
template <typename Ring>
bool countAndWake(Counter& counter, std::uint32_t value, Counter& waiting, Ring ring) {
  counter.store(value, std::memory_order_seq_cst);
  if (waiting.load(std::memory_order_seq_cst) != 0 &&
      waiting.exchange(0, std::memory_order_seq_cst) != 0)
    return ring();
  return true;
}

}  // namespace bridge

#endif
