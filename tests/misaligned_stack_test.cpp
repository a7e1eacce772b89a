// A host built with Microsoft's compiler keeps the stack aligned to 4 bytes
// only. The block cycle, the DC filter and the handler's menus run here with
// every call into the module made with the stack 0, 4, 8 and 12 bytes off a
// 16-byte boundary; each run must come out bit for bit as the plain loop
// says, and no call may move the caller's stack pointer.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "testing/golden_signal.h"
#include "tests/host_side_abi.h"
#include "tests/platform_probe.h"
#include "tests/slot_caller.h"

namespace {

using namespace host_side;

// The blocks the host runs, in order: full blocks of the pseudo-random
// signal; muted ones, which carry the filter's decay; shorter ones of
// subnormal samples into a restarted filter, which flushes them on its
// rarely taken path.
struct Block {
  i32 frames;
  double scale;          // of both sources' samples
  bool filterRestarted;  // switched off and on again before the block
  bool muted;
};
constexpr Block full{maxFrames, 1.0, false, false};
constexpr Block subnormalAfterRestart{100, 1e-310, true, false};
constexpr Block subnormal{100, 1e-310, false, false};
constexpr Block mutedShort{17, 1.0, false, true};
constexpr Block mutedFull{maxFrames, 1.0, false, true};
const Block hostBlocks[] = {full,
                            full,
                            full,
                            full,
                            full,
                            full,
                            full,
                            full,
                            mutedShort,
                            mutedFull,
                            subnormalAfterRestart,
                            subnormal};
constexpr int blockCount = int(sizeof hostBlocks / sizeof hostBlocks[0]);
constexpr double untouched = -7.0;  // what the host's array holds before a copy

// A source's routine: writes the next pseudo-random block of its signal.
struct Source {
  std::uint64_t state;
  double offset;
  double scale = 1.0;
};
std::vector<double> nextBlock(Source& source) {
  std::vector<double> signal = pseudoRandomBlock(source.state, source.offset);
  for (double& sample : signal) sample *= source.scale;
  return signal;
}
void ZELM_SLOT_CALL writeSignal(Source* source, Descriptor* block) {
  const std::vector<double> signal = nextBlock(*source);
  std::memcpy(block->buffers[0], signal.data(),
              sizeof(double) * std::size_t(block->frames * block->channelCounts[0]));
}
void ZELM_SLOT_CALL countBlock(int* calls, Descriptor*) { ++*calls; }

struct Observed {
  std::vector<double> output;  // every block of the summing link, copied out
  std::vector<i32> statuses;
  std::string muteText, filterText;
  std::vector<ShownMessage> messages;
  int sumRoutineCalls = 0;
};

// Two sources feed a filtered link that sums them; the host copies it out.
Observed driveTheModule(i32 misalignment) {
  Observed seen;
  SlotCaller handler{createHandler(loadFactory(), misalignment), misalignment};
  Services services;
  handler.call<void, void*>(0, &services);  // Initialize
  for (int slot : {3, 4}) releaseBitmapHandle(handler.call<void*>(slot));

  SlotCaller first{handler.call<void*>(6), misalignment};
  SlotCaller second{handler.call<void*>(6), misalignment};
  SlotCaller sum{handler.call<void*>(6), misalignment};
  i32 frames = hostBlocks[0].frames;
  Source one{goldenSeed, 0.3}, two{goldenSeed ^ 0xFFFF, -0.2};
  for (SlotCaller* link : {&first, &second, &sum}) link->call<void, i32*>(10, &frames);
  first.call<void, void*, i32, i32, double*>(11, sum.object, 0, 0, nullptr);
  second.call<void, void*, i32, i32, double*>(11, sum.object, 0, 0, nullptr);
  first.call<void, void*, i32, void*>(13, &one, 0, reinterpret_cast<void*>(&writeSignal));
  second.call<void, void*, i32, void*>(13, &two, 0,
                                       reinterpret_cast<void*>(&writeSignal));
  sum.call<void, void*, i32, void*>(13, &seen.sumRoutineCalls, 0,
                                    reinterpret_cast<void*>(&countBlock));
  handler.call<void, void*, i32>(19, sum.object, 1);  // DC filter on

  bool muted = false;
  for (const Block& block : hostBlocks) {
    frames = block.frames;
    one.scale = two.scale = block.scale;
    if (block.filterRestarted) {
      handler.call<void, void*, i32>(19, sum.object, 1);  // the DC filter switch
      handler.call<void, void*, i32>(19, sum.object, 1);
    }
    if (block.muted != muted) {
      handler.call<void, void*, i32>(19, sum.object, 0);  // the mute switch
      muted = block.muted;
    }
    first.call<void>(2);                        // Process
    sum.call<void, i32, i32, i32>(1, 0, 0, 0);  // MixInput
    second.call<void>(2);
    sum.call<void, i32, i32, i32>(1, 0, 0, 0);
    sum.call<void>(2);
    std::vector<double> dest(blockSamples, untouched);
    sum.call<void, void*, i32, i32, double*>(11, nullptr, 0, 0, dest.data());
    seen.output.insert(seen.output.end(), dest.begin(), dest.end());
  }

  i32 items[4] = {};
  List list{0, items};
  sum.call<List*, List*>(12, &list);  // GetStatus
  seen.statuses.assign(items, items + list.count);
  char text[32] = {};
  handler.call<void, void*, i32, char*>(18, sum.object, 0, text);
  seen.muteText = text;
  handler.call<void, void*, i32, char*>(18, sum.object, 1, text);
  seen.filterText = text;

  MessageBoxRecorder recorder;
  i32 counter = 41;
  handler.call<void, i32*, i32>(16, &counter, 0);  // a formatted message box
  seen.messages = recorder.messages();
  return seen;
}

std::vector<double> expectedOutput() {
  Source one{goldenSeed, 0.3}, two{goldenSeed ^ 0xFFFF, -0.2};
  ReferenceFilter filter;
  std::vector<double> output;
  for (const Block& block : hostBlocks) {
    one.scale = two.scale = block.scale;
    if (block.filterRestarted) filter = ReferenceFilter();
    const std::vector<double> a = nextBlock(one), b = nextBlock(two);
    const std::size_t count = 2 * std::size_t(block.frames);
    std::vector<double> sum(blockSamples, 0.0);
    if (!block.muted)
      for (std::size_t i = 0; i < count; ++i) sum[i] = (0.0 + a[i]) + b[i];
    filter.run(sum, block.frames);
    std::vector<double> copied(blockSamples, untouched);
    std::copy(sum.begin(), sum.begin() + std::ptrdiff_t(count), copied.begin());
    output.insert(output.end(), copied.begin(), copied.end());
  }
  return output;
}

// The first argument lies where the caller's stack pointer stood at the call.
std::uintptr_t ZELM_SLOT_CALL stackPointerAtCall(void*, std::uint32_t firstArgument) {
  return reinterpret_cast<std::uintptr_t>(&firstArgument);
}

// Without this, a caller that always aligned would make every run below an
// aligned one and the test would prove nothing.
TEST(MisalignedStack, CallerLeavesTheStackAsFarOffAsAsked) {
  for (i32 misalignment : {0, 4, 8, 12}) {
    const std::uintptr_t stackPointer = SlotCaller::callChecked<std::uintptr_t>(
        reinterpret_cast<const void*>(&stackPointerAtCall), nullptr, misalignment, -1,
        std::uint32_t{0});
    EXPECT_EQ(stackPointer % 16, std::uintptr_t(misalignment));
  }
}

TEST(MisalignedStack, BlockCycleFilterAndMenusComeOutAlikeAtEveryAlignment) {
  const std::vector<double> expected = expectedOutput();
  for (i32 misalignment : {0, 4, 8, 12}) {
    SCOPED_TRACE("stack " + std::to_string(misalignment) + " bytes off alignment");
    const Observed seen = driveTheModule(misalignment);
    ASSERT_EQ(seen.output.size(), expected.size());
    EXPECT_EQ(std::memcmp(seen.output.data(), expected.data(),
                          sizeof(double) * expected.size()),
              0);
    EXPECT_EQ(seen.sumRoutineCalls, blockCount);
    EXPECT_EQ(seen.statuses, std::vector<i32>{502});  // the DC-filter status
    EXPECT_EQ(seen.muteText, "Mute Audio");
    EXPECT_EQ(seen.filterText, "Unapply DC Filter");
    EXPECT_EQ(seen.messages,
              (std::vector<ShownMessage>{{"Selected", "Selected this item 42 times"}}));
  }
}

}  // namespace
