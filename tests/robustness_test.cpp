// What a careless or hostile host cannot make the link do: read or write
// outside its block, its tables or the host's destination.
#include <cfloat>
#include <climits>
#include <cmath>
#include <vector>

#include "tests/host_fixture.h"

namespace {

using link_abi::blockSamples;
using link_abi::maxFrames;

TEST(HostFrameCount, IsClampedToWhatTheBlockHolds) {
  struct Case {
    std::int32_t hostFrames;
    std::int32_t frames;
  };
  // The cases sit on both sides of zero and of maxFrames, with the extremes of the type at either
  // end.
  const Case cases[] = {{-1, 0},
                        {INT_MIN, 0},
                        {0, 0},
                        {1, 1},
                        {maxFrames - 1, maxFrames - 1},
                        {maxFrames, maxFrames},
                        {maxFrames + 1, maxFrames},
                        {INT_MAX, maxFrames}};
  for (const Case& c : cases) {
    LinkUnderTest t(c.hostFrames);
    EXPECT_EQ(t.link->frames, c.frames) << c.hostFrames;
    EXPECT_EQ(t.link->descriptor.frames, c.frames) << c.hostFrames;
    // Holds one full block and no more, so even a host count of INT_MAX must not make the link
    // read further.
    std::vector<double> input(blockSamples, 1.0);
    t.link->input = input.data();
    t.link->MixInput(0, 0, 0);
    std::vector<double> dest = t.copyOut(600);
    // Two channels per frame: a count of 1 gives 1.0 in the first two places, and the rest keep
    // the -7.0 that marks what the link did not write.
    for (int i = 0; i < 600; ++i)
      ASSERT_EQ(dest[i], i < 2 * c.frames ? 1.0 : -7.0) << c.hostFrames << " at " << i;
  }
}

// A routine that rewrites what the link handed it, then writes a signal.
struct AbusiveRoutine {
  const char* name;
  // Called from inside the routine, so the link meets the changed descriptor as soon as the
  // routine returns to Process.
  void (*abuse)(BlockDescriptor* block);
};

const AbusiveRoutine abuses[] = {
    {"huge channel count", [](BlockDescriptor* b) { b->channelCounts[0] = 1000000; }},
    {"negative channel count", [](BlockDescriptor* b) { b->channelCounts[0] = -5; }},
    {"eleven channels", [](BlockDescriptor* b) { b->channelCounts[0] = 11; }},
    {"one channel", [](BlockDescriptor* b) { b->channelCounts[0] = 1; }},
    {"frames at INT_MAX", [](BlockDescriptor* b) { b->frames = INT_MAX; }},
    {"null buffer table", [](BlockDescriptor* b) { b->buffers = nullptr; }},
    {"null channel table", [](BlockDescriptor* b) { b->channelCounts = nullptr; }},
    {"buffer count", [](BlockDescriptor* b) { b->bufferCount = -1; }},
};

TEST(AbusiveHost, RewrittenDescriptorNeverTakesTheLinkOutsideItsBlock) {
  for (const AbusiveRoutine& abusive : abuses) {
    LinkUnderTest t;
    // The filter is on so that Process still has work to do on each channel after the routine has
    // rewritten the tables.
    t.handler->RunLinkMenuItem(t.link, dcFilterItem);
    HostRoutine routine;
    routine.body = [&](BlockDescriptor* block) {
      // The signal is written before the abuse, because one of the abuses sets the buffer table to
      // null.
      for (int i = 0; i < blockSamples; ++i) block->buffers[0][i] = 0.5;
      abusive.abuse(block);
    };
    routine.attachTo(t.link);
    t.link->Process();
    std::vector<double> dest = t.copyOut(1024);
    // Everything past one block must keep its marker, whatever channel or frame count the routine
    // left behind.
    for (int i = blockSamples; i < 1024; ++i) ASSERT_EQ(dest[i], -7.0) << abusive.name;
    // Looks at the whole table, not just the two channels in use, because an oversized channel
    // count would reach the later entries.
    for (int channel = 0; channel < AudioLink::tableEntries; ++channel)
      ASSERT_TRUE(std::isfinite(t.link->filterOut[channel])) << abusive.name;

    // The next block start puts the descriptor back and runs as normal.
    routine.body = [](BlockDescriptor* block) {
      // Trusts the descriptor's own counts, as an ordinary routine does, so it stays inside the
      // block only if the link has restored them.
      for (int i = 0; i < block->frames * block->channelCounts[0]; ++i)
        block->buffers[0][i] = 0.25;
    };
    std::vector<double> input(blockSamples, 0.0);
    t.link->input = input.data();
    // The checks that follow come before Process, so they show that MixInput alone restores the
    // descriptor. The input is all zeros and adds no signal.
    t.link->MixInput(0, 0, 0);
    EXPECT_EQ(t.link->channelCounts[0], 2) << abusive.name;
    EXPECT_EQ(t.link->descriptor.buffers[0], t.link->samples) << abusive.name;
    EXPECT_EQ(t.link->descriptor.channelCounts, t.link->channelCounts) << abusive.name;
    EXPECT_EQ(t.link->descriptor.frames, maxFrames) << abusive.name;
    EXPECT_EQ(t.link->descriptor.bufferCount, 1) << abusive.name;
    t.link->Process();
    dest = t.copyOut(1024);
    // The filter is still on and carries state over from the abused block, so exact values are not
    // predicted inside the block, only that they are finite.
    for (int i = 0; i < 1024; ++i) {
      if (i < blockSamples)
        ASSERT_TRUE(std::isfinite(dest[i])) << abusive.name;
      else
        ASSERT_EQ(dest[i], -7.0) << abusive.name;
    }
  }
}

// The link comes straight from CreateLink and is given no frame count, so it stays at 0 frames:
// the routine is still called once, but RouteOutput leaves all of the destination as it was.
TEST(UnattachedLink, RunsBlocksOfNoFrames) {
  LinkHandler* handler = moduleHandler();
  AudioLink* link = handler->CreateLink();
  handler->RunLinkMenuItem(link, dcFilterItem);
  link->MixInput(0, 0, 0);  // no input was ever handed in: adds nothing
  HostRoutine routine = constantRoutine(1.0);
  routine.attachTo(link);
  link->Process();
  EXPECT_EQ(routine.calls, 1);
  std::vector<double> dest(8, -7.0);
  link->RouteOutput(nullptr, 0, 0, dest.data());
  EXPECT_EQ(dest, std::vector<double>(8, -7.0));
  EXPECT_EQ(link->frames, 0);
}

// Unlike the link above, this one has frames, so the copy does write: a full block of zeros.
TEST(UnattachedLink, MixWithoutAnInputAddsNothing) {
  LinkUnderTest t;
  t.link->MixInput(0, 0, 0);
  EXPECT_EQ(t.copyOut(), std::vector<double>(blockSamples, 0.0));
}

}  // namespace
