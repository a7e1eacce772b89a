// A host built with Microsoft's compiler keeps the stack aligned to 4 bytes
// only. The block cycle, the DC filter and the handler's menus run here with
// every call into the module made with the stack 0, 4, 8 and 12 bytes off a
// 16-byte boundary; each run must come out bit for bit as the plain loop
// says, and no call may move the caller's stack pointer.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "tests/golden_signal.h"
#include "tests/platform_probe.h"
#include "tests/slot_caller.h"

namespace {

using i32 = std::int32_t;

constexpr i32 framesPerBlock = 256;
constexpr int blocks = 8;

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

// A host services object: 25 operations never called, then RegisterStatus.
struct Services {
  void** table;
  void* slots[26];
  i32 registered = 0;
};
i32 SLOT_CALL registerStatus(Services* self, void* bitmap, const char*) {
  releaseBitmap(bitmap);
  return 500 + self->registered++;
}
void SLOT_CALL neverCalled(Services*) { std::abort(); }

// A source's routine: writes the next pseudo-random block of its signal.
struct Source {
  std::uint64_t state;
  double offset;
};
void SLOT_CALL writeSignal(Source* source, Descriptor* block) {
  const std::vector<double> signal = pseudoRandomBlock(source->state, source->offset);
  std::memcpy(block->buffers[0], signal.data(),
              sizeof(double) * std::size_t(block->frames * block->channelCounts[0]));
}
void SLOT_CALL countBlock(int* calls, Descriptor*) { ++*calls; }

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
  services.table = services.slots;
  for (int i = 0; i < 25; ++i) services.slots[i] = reinterpret_cast<void*>(&neverCalled);
  services.slots[25] = reinterpret_cast<void*>(&registerStatus);
  handler.call<void, void*>(0, &services);  // Initialize
  for (int slot : {3, 4}) releaseBitmap(handler.call<void*>(slot));

  SlotCaller first{handler.call<void*>(6), misalignment};
  SlotCaller second{handler.call<void*>(6), misalignment};
  SlotCaller sum{handler.call<void*>(6), misalignment};
  i32 frames = framesPerBlock;
  Source one{goldenSeed, 0.3}, two{goldenSeed ^ 0xFFFF, -0.2};
  for (SlotCaller* link : {&first, &second, &sum}) link->call<void, i32*>(10, &frames);
  first.call<void, void*, i32, i32, double*>(11, sum.object, 0, 0, nullptr);
  second.call<void, void*, i32, i32, double*>(11, sum.object, 0, 0, nullptr);
  first.call<void, void*, i32, void*>(13, &one, 0, reinterpret_cast<void*>(&writeSignal));
  second.call<void, void*, i32, void*>(13, &two, 0, reinterpret_cast<void*>(&writeSignal));
  sum.call<void, void*, i32, void*>(13, &seen.sumRoutineCalls, 0,
                                    reinterpret_cast<void*>(&countBlock));
  handler.call<void, void*, i32>(19, sum.object, 1);  // DC filter on

  std::vector<double> dest(2 * framesPerBlock);
  for (int block = 0; block < blocks; ++block) {
    first.call<void>(2);                        // Process
    sum.call<void, i32, i32, i32>(1, 0, 0, 0);  // MixInput
    second.call<void>(2);
    sum.call<void, i32, i32, i32>(1, 0, 0, 0);
    sum.call<void>(2);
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
  std::uint64_t stateOne = goldenSeed, stateTwo = goldenSeed ^ 0xFFFF;
  ReferenceFilter filter;
  std::vector<double> output;
  for (int block = 0; block < blocks; ++block) {
    const std::vector<double> a = pseudoRandomBlock(stateOne, 0.3);
    const std::vector<double> b = pseudoRandomBlock(stateTwo, -0.2);
    std::vector<double> sum(512);
    for (int i = 0; i < 512; ++i) sum[i] = b[i] + a[i];
    filter.run(sum, framesPerBlock);
    output.insert(output.end(), sum.begin(), sum.end());
  }
  return output;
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
    EXPECT_EQ(seen.sumRoutineCalls, blocks);
    EXPECT_EQ(seen.statuses, std::vector<i32>{502});  // the DC-filter status
    EXPECT_EQ(seen.muteText, "Mute Audio");
    EXPECT_EQ(seen.filterText, "Unapply DC Filter");
    EXPECT_EQ(seen.messages,
              (std::vector<ShownMessage>{{"Selected", "Selected this item 42 times"}}));
  }
}

}  // namespace
