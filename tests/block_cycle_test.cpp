// One link's block: summing inputs, the host's routine, handing on, copying out.
#include <climits>
#include <cstring>
#include <vector>

#include "tests/host_fixture.h"

namespace {

using link_abi::blockSamples;
using link_abi::maxFrames;

std::vector<double> ramp(std::size_t count, double start, double step) {
  std::vector<double> values(count);
  for (std::size_t i = 0; i < count; ++i) values[i] = start + step * double(i);
  return values;
}

TEST(BlockCycle, NewLinkHasSilentSamplesAndNoStatus) {
  LinkUnderTest t;
  for (double sample : t.link->samples) EXPECT_EQ(sample, 0.0);
  EXPECT_TRUE(t.statuses().empty());
  // The descriptor points at the link's own samples, so a host routine works on the block in
  // place.
  EXPECT_EQ(t.link->descriptor.buffers[0], t.link->samples);
  EXPECT_EQ(t.link->descriptor.channelCounts[0], 2);
  EXPECT_EQ(t.link->descriptor.bufferCount, 1);
  EXPECT_EQ(t.link->descriptor.frames, maxFrames);
}

// The link has one `input` pointer, read at each MixInput, so the test swaps it between calls. The
// ramps step by binary fractions, which keeps the sums exact: sample 2 is 2.0 + -2.5 = -0.5.
TEST(BlockCycle, MixInputSumsEveryInputOfTheBlock) {
  LinkUnderTest t;
  std::vector<double> a = ramp(blockSamples, 1.0, 0.5),
                      b = ramp(blockSamples, -3.0, 0.25);
  t.link->input = a.data();
  t.link->MixInput(0, 0, 0);
  t.link->input = b.data();
  t.link->MixInput(0, 0, 0);
  for (std::size_t i = 0; i < blockSamples; ++i)
    ASSERT_EQ(t.link->samples[i], b[i] + a[i]) << i;
}

// Process ends the block, so the next MixInput replaces the samples instead of adding to them:
// sample 0 is 1.0 again, not 2.0.
TEST(BlockCycle, MixInputAfterProcessStartsANewBlock) {
  LinkUnderTest t;
  std::vector<double> a = ramp(blockSamples, 1.0, 1.0);
  t.link->input = a.data();
  t.link->MixInput(0, 0, 0);
  t.link->Process();
  t.link->MixInput(0, 0, 0);
  for (std::size_t i = 0; i < blockSamples; ++i) ASSERT_EQ(t.link->samples[i], a[i]) << i;
}

TEST(BlockCycle, ProcessRunsTheRoutineOnTheLinksOwnDescriptor) {
  LinkUnderTest t(100);
  BlockDescriptor* seen = nullptr;
  std::int32_t seenFrames = 0, seenChannels = 0, seenBuffers = 0;
  double* seenBuffer = nullptr;
  HostRoutine routine;
  // The fields are copied during the call, to show what the routine itself sees rather than what
  // the descriptor holds afterwards.
  routine.body = [&](BlockDescriptor* block) {
    seen = block;
    seenFrames = block->frames;
    seenChannels = block->channelCounts[0];
    seenBuffers = block->bufferCount;
    seenBuffer = block->buffers[0];
  };
  routine.attachTo(t.link);
  t.link->Process();
  EXPECT_EQ(routine.calls, 1);
  EXPECT_EQ(seen, &t.link->descriptor);
  EXPECT_EQ(seenFrames, 100);
  EXPECT_EQ(seenChannels, 2);
  EXPECT_EQ(seenBuffers, 1);
  EXPECT_EQ(seenBuffer, t.link->samples);
}

// No MixInput runs between the two calls, so Process itself must start the new block; otherwise
// the second call would see the 9.0 left by the first.
TEST(BlockCycle, SecondProcessClearsTheBlockBeforeTheRoutine) {
  LinkUnderTest t;
  std::vector<double> firstSeen, secondSeen;
  HostRoutine routine;
  routine.body = [&](BlockDescriptor* block) {
    std::vector<double>& seen = routine.calls == 1 ? firstSeen : secondSeen;
    seen.assign(block->buffers[0], block->buffers[0] + blockSamples);
    for (int i = 0; i < blockSamples; ++i) block->buffers[0][i] = 9.0;
  };
  routine.attachTo(t.link);
  t.link->Process();
  t.link->Process();
  EXPECT_EQ(secondSeen, std::vector<double>(blockSamples, 0.0));
}

TEST(BlockCycle, ProcessWithoutRoutineMarksDoneAndHandsOnUntreated) {
  LinkUnderTest t, downstream;
  t.link->RouteOutput(downstream.link, 0, 0, nullptr);
  std::vector<double> a(blockSamples, 0.75);
  t.link->input = a.data();
  // The input is mixed before the mute goes on, since a muted link mixes in silence.
  t.link->MixInput(0, 0, 0);
  t.handler->RunLinkMenuItem(t.link, muteItem);
  t.handler->RunLinkMenuItem(t.link, dcFilterItem);
  t.link->Process();
  EXPECT_EQ(downstream.link->input, t.link->samples);
  EXPECT_EQ(t.copyOut(), a);                     // neither muted nor filtered
  t.handler->RunLinkMenuItem(t.link, muteItem);  // unmutes
  t.link->MixInput(0, 0, 0);                     // the block was done: a new one starts
  // A sum carried over from the finished block would give 1.5 here instead of 0.75.
  EXPECT_EQ(t.copyOut(), a);
}

TEST(BlockCycle, RouteOutputCopiesExactlyTheBlockOrKeepsATarget) {
  LinkUnderTest t(100), target;
  std::vector<double> a = ramp(blockSamples, 0.5, 1.0);
  t.link->input = a.data();
  t.link->MixInput(0, 0, 0);

  // The buffer is longer than a block and filled with -7.0, so a write past the block's end would
  // show.
  std::vector<double> dest(600, -7.0);
  // With a target given, the call only stores it and leaves `dest` alone.
  t.link->RouteOutput(target.link, 0, 0, dest.data());
  EXPECT_EQ(dest, std::vector<double>(600, -7.0));
  EXPECT_EQ(t.link->next, target.link);

  t.link->RouteOutput(nullptr, 0, 0, dest.data());
  // 100 frames of 2 channels make 200 samples; the rest must keep the filler.
  for (std::size_t i = 0; i < 600; ++i) ASSERT_EQ(dest[i], i < 200 ? a[i] : -7.0) << i;
  EXPECT_EQ(t.link->next, target.link);  // a copy-out keeps the target
  t.link->Process();
  EXPECT_EQ(target.link->input, t.link->samples);
  // Cleared so that the next check proves ForwardOutput hands the samples on by itself, without
  // Process.
  target.link->input = nullptr;
  t.link->ForwardOutput();
  EXPECT_EQ(target.link->input, t.link->samples);
}

TEST(BlockCycle, ForwardOutputWithoutTargetDoesNothing) {
  LinkUnderTest t;
  t.link->ForwardOutput();
  EXPECT_EQ(t.link->next, nullptr);
}

TEST(BlockCycle, FrameCountChangeTakesEffectAtTheNextBlockStart) {
  LinkUnderTest t(maxFrames);
  std::vector<double> a = ramp(blockSamples, 1.0, 1.0);
  t.link->input = a.data();
  t.link->MixInput(0, 0, 0);
  t.link->Process();
  // The link reads this variable only when a block starts, so the finished block keeps its length
  // for now.
  t.frames = 128;
  // Sample 300 lies beyond the 256 samples of a 128-frame block, so finding it copied proves the
  // old length still holds.
  EXPECT_EQ(t.copyOut()[300], a[300]);  // still the old block of 256 frames
  t.link->MixInput(0, 0, 0);
  std::vector<double> dest = t.copyOut();
  for (std::size_t i = 0; i < blockSamples; ++i)
    ASSERT_EQ(dest[i], i < 256 ? a[i] : -7.0) << i;
  EXPECT_EQ(t.link->descriptor.frames, 128);
}

// Attaching a variable changes the frame count at once but does not start a new block, so samples
// beyond the new length survive and the next MixInput still adds.
TEST(BlockCycle, AttachFrameCountReadsAtOnceAndKeepsTheBlock) {
  LinkUnderTest t(maxFrames);
  std::vector<double> a = ramp(blockSamples, 1.0, 1.0);
  t.link->input = a.data();
  t.link->MixInput(0, 0, 0);
  // The link keeps the address and reads it again later, so the variable must outlive the blocks
  // that follow.
  std::int32_t other = 10;
  t.link->AttachFrameCount(&other);
  EXPECT_EQ(t.link->frames, 10);
  EXPECT_EQ(t.link->descriptor.frames, 10);
  EXPECT_EQ(t.link->samples[400], a[400]);
  t.link->MixInput(0, 0, 0);  // same block: adds 20 more samples
  // Ten frames cover samples 0 to 19: sample 19 doubles from 20 to 40, while sample 20 stays at
  // 21.
  EXPECT_EQ(t.link->samples[19], 2 * a[19]);
  EXPECT_EQ(t.link->samples[20], a[20]);
  other = 20;  // read through the new variable at the next block start
  t.link->Process();
  t.link->MixInput(0, 0, 0);
  EXPECT_EQ(t.link->frames, 20);
}

TEST(BlockCycle, CallbackSwitchedOffByNullRoutine) {
  LinkUnderTest t;
  HostRoutine routine = constantRoutine(1.0);
  routine.attachTo(t.link);
  // A null routine detaches the callback even though the context pointer passed with it is not
  // null.
  t.link->SetCallback(&routine, 0, nullptr);
  t.link->Process();
  EXPECT_EQ(routine.calls, 0);
}

TEST(BlockCycle, ChainHandsEachBlockDownstream) {
  // Two sources feed L, which sums them; the host reads L out.
  LinkUnderTest first, second, sum;
  first.link->RouteOutput(sum.link, 0, 0, nullptr);
  second.link->RouteOutput(sum.link, 0, 0, nullptr);
  HostRoutine one = constantRoutine(0.25), two = constantRoutine(-1.5);
  one.attachTo(first.link);
  two.attachTo(second.link);
  for (int block = 0; block < 3; ++block) {
    // Each source's Process puts its samples in the sum's single `input`, so the sum must mix them
    // before the second source replaces that pointer.
    first.link->Process();
    sum.link->MixInput(0, 0, 0);
    second.link->Process();
    sum.link->MixInput(0, 0, 0);
    sum.link->Process();
    // Every round must give -1.25; a block not started anew would reach -2.5 in the second.
    EXPECT_EQ(sum.copyOut(), std::vector<double>(blockSamples, 0.25 + -1.5)) << block;
  }
}

}  // namespace
