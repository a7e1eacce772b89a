// Mute and the DC filter, as Process applies them after the host's routine.
#include <cfloat>
#include <cmath>
#include <cstring>
#include <vector>
#if defined(__SSE2__)
#include <xmmintrin.h>
#endif

#include "testing/golden_signal.h"
#include "tests/host_fixture.h"

namespace {

using link_abi::blockSamples;
using link_abi::maxFrames;

std::uint64_t bitsOf(double value) {
  std::uint64_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  return bits;
}

bool isSubnormal(double value) { return value != 0.0 && std::fabs(value) < DBL_MIN; }

// A host routine that writes the block given by the test before each Process.
struct BlockSource {
  std::vector<double> next = std::vector<double>(blockSamples, 0.0);
  HostRoutine routine;
  BlockSource() {
    routine.body = [this](BlockDescriptor* block) {
      std::memcpy(block->buffers[0], next.data(), blockSamples * sizeof(double));
    };
  }
};

struct FilteredLink : LinkUnderTest {
  explicit FilteredLink(std::int32_t frameCount = maxFrames) : LinkUnderTest(frameCount) {
    source.routine.attachTo(link);
    handler->RunLinkMenuItem(link, dcFilterItem);
  }
  std::vector<double> run(const std::vector<double>& block) {
    source.next = block;
    link->Process();
    return copyOut(std::size_t(frames) * 2);
  }
  BlockSource source;
};

TEST(DcFilter, PseudoRandomSignalMatchesThePlainLoopBitForBit) {
  FilteredLink t;
  ReferenceFilter reference;
  std::uint64_t state = goldenSeed;
  for (int block = 0; block < 40; ++block) {
    std::vector<double> input = pseudoRandomBlock(state, 0.3);
    std::vector<double> expected = input;
    reference.run(expected, maxFrames);
    std::vector<double> output = t.run(input);
    for (int i = 0; i < blockSamples; ++i)
      ASSERT_EQ(bitsOf(output[i]), bitsOf(expected[i]))
          << "block " << block << " sample " << i;
  }
}

TEST(DcFilter, ConstantInputDecaysGeometricallyAcrossBlocks) {
  FilteredLink t(100);
  double expected = 0.5;
  for (int block = 0; block < 3; ++block) {
    std::vector<double> output = t.run(std::vector<double>(blockSamples, 0.5));
    for (int frame = 0; frame < 100; ++frame) {
      ASSERT_NEAR(output[2 * frame], expected, 1e-15 * 0.5) << block << ":" << frame;
      ASSERT_EQ(output[2 * frame + 1], output[2 * frame]);
      expected *= referenceCoefficient;
    }
  }
}

TEST(DcFilter, SilentChannelStaysExactlyZeroBesideAFullScaleTone) {
  FilteredLink t;
  for (int block = 0; block < 8; ++block) {
    std::vector<double> input(blockSamples, 0.0);
    for (int frame = 0; frame < maxFrames; ++frame)
      input[2 * frame] = std::sin(0.05 * (block * maxFrames + frame));
    std::vector<double> output = t.run(input);
    for (int frame = 0; frame < maxFrames; ++frame)
      ASSERT_EQ(bitsOf(output[2 * frame + 1]), 0u);
  }
}

// The menu switches the filter on the UI thread while blocks run on the
// audio thread, and the two may interleave thus: a block reads the switch
// on, the UI switches it off and, switching it on again, asks for the reset
// before the switch is seen; the block takes that reset, the next block
// sees the switch off, and only then does the UI's switch come on. The
// block after it is the first the filter treats after an untouched one,
// and starts from a cleared state, as every switch-on does.
TEST(DcFilter, SwitchedOnAfterAnUntouchedBlockStartsClearedHoweverTheSwitchInterleaved) {
  FilteredLink t;
  const std::vector<double> input(blockSamples, 0.5);
  const std::vector<double> fromCleared = t.run(input);
  t.run(input);
  t.link->filterResetPending.store(true);  // the reset of the switch-on to come
  EXPECT_EQ(t.run(input), fromCleared);
  t.link->filterOn.store(false);  // the UI's switch off, seen from here on
  EXPECT_EQ(t.run(input), input);
  t.link->filterOn.store(true);  // the switch-on, whose reset was taken
  EXPECT_EQ(t.run(input), fromCleared);
}

TEST(DcFilter, SwitchingOffAndOnRestartsFromClearedState) {
  FilteredLink t;  // the menu item's first run
  std::vector<double> input(blockSamples, 0.5);
  std::vector<double> first = t.run(input);
  t.run(input);
  t.handler->RunLinkMenuItem(
      t.link, dcFilterItem);  // second run: off, the block passes unfiltered
  EXPECT_FALSE(t.link->isFilterOn());
  EXPECT_EQ(t.run(input), std::vector<double>(blockSamples, 0.5));
  t.handler->RunLinkMenuItem(t.link,
                             dcFilterItem);  // third run: on, from a cleared state
  EXPECT_EQ(t.run(input), first);
}

TEST(Mute, MutedLinkYieldsAWholeBlockOfZerosWhateverTheRoutineWrote) {
  LinkUnderTest t;
  HostRoutine routine;
  routine.body = [](BlockDescriptor* block) {
    for (int i = 0; i < blockSamples; ++i) block->buffers[0][i] = 0.8;
  };
  routine.attachTo(t.link);
  std::vector<double> input(blockSamples, 1.0);
  t.link->input = input.data();
  t.handler->RunLinkMenuItem(t.link, muteItem);
  t.link->MixInput(0, 0, 0);
  for (double sample : t.link->samples) ASSERT_EQ(sample, 0.0);  // nothing mixed in
  t.frames = 10;
  t.link->Process();
  for (double sample : t.link->samples) ASSERT_EQ(bitsOf(sample), 0u);
}

// The mute zeroes the block after the host's routine; before it, the sum
// a muted link gives its routine is silence, from the first input of each
// block on, the block that starts with a MixInput after a Process included.
TEST(Mute, MutedLinksRoutineHearsSilenceFromEveryInputOfEveryBlock) {
  LinkUnderTest t;
  std::vector<double> heard;
  HostRoutine routine;
  routine.body = [&heard](BlockDescriptor* block) {
    heard.assign(block->buffers[0], block->buffers[0] + blockSamples);
  };
  routine.attachTo(t.link);
  std::vector<double> first(blockSamples, 1.0), second(blockSamples, -0.25);
  t.handler->RunLinkMenuItem(t.link, muteItem);
  for (int block = 1; block <= 3; ++block) {
    SCOPED_TRACE(block);
    t.link->input = first.data();
    t.link->MixInput(0, 0, 0);
    t.link->input = second.data();
    t.link->MixInput(0, 0, 0);
    t.link->Process();
    ASSERT_EQ(routine.calls, block);
    EXPECT_EQ(heard, std::vector<double>(blockSamples, 0.0));
  }
}

TEST(Mute, MuteWithFilterOutputsTheDecayOfTheFilterState) {
  FilteredLink t;
  std::vector<double> input(blockSamples, 0.5);
  t.run(input);
  const double lastLeft = t.link->filterOut[0];
  t.handler->RunLinkMenuItem(t.link, muteItem);
  std::vector<double> output = t.run(input);
  ReferenceFilter reference;
  reference.previousInput[0] = reference.previousInput[1] = 0.5;
  reference.previousOutput[0] = reference.previousOutput[1] = lastLeft;
  std::vector<double> expected(blockSamples, 0.0);
  reference.run(expected, maxFrames);
  EXPECT_EQ(output, expected);
}

TEST(DcFilter, DecayToSilenceNeverLeavesSubnormals) {
  FilteredLink t;
  ReferenceFilter reference;
  std::vector<double> input(blockSamples, 0.5);
  bool reachedZero = false;
  for (int block = 0; block < 400; ++block) {
    std::vector<double> expected = input;
    reference.run(expected, maxFrames);
    std::vector<double> output = t.run(input);
    for (int i = 0; i < blockSamples; ++i) {
      ASSERT_FALSE(isSubnormal(output[i])) << block << ":" << i;
      ASSERT_EQ(bitsOf(output[i]), bitsOf(expected[i])) << block << ":" << i;
    }
    for (int channel = 0; channel < 2; ++channel) {
      ASSERT_FALSE(isSubnormal(t.link->filterIn[channel]));
      ASSERT_FALSE(isSubnormal(t.link->filterOut[channel]));
    }
    reachedZero = reachedZero || output[511] == 0.0;
  }
  EXPECT_TRUE(reachedZero);
  EXPECT_EQ(t.link->filterOut[0], 0.0);
}

TEST(DcFilter, NonFiniteBlockSpoilsOnlyItself) {
  const double poisons[] = {NAN, INFINITY, -INFINITY};
  for (double poison : poisons) {
    FilteredLink t;
    std::vector<double> input(blockSamples, 0.1);
    input[7] = poison;
    t.run(input);
    for (int block = 0; block < 2; ++block) {
      for (double sample : t.run(std::vector<double>(blockSamples, 0.1)))
        ASSERT_TRUE(std::isfinite(sample)) << poison << " block " << block;
    }
  }
}

// The filter checks its outputs a run of frames at a time and filters a run
// again when one needs settling; wherever in a run, and in whichever
// channel, that happens, the block comes out as the plain loop makes it.
TEST(DcFilter, SettlingAtAnyFrameOfABlockMatchesThePlainLoop) {
  enum Event { decayBelowSmallestNormal, overflow, infiniteInput, exactSmallestNormal };
  for (Event event :
       {decayBelowSmallestNormal, overflow, infiniteInput, exactSmallestNormal}) {
    for (int channel = 0; channel < 2; ++channel) {
      for (std::int32_t frames : {40, maxFrames}) {
        for (int at = 0; at < frames; at += at < 40 ? 1 : 23) {
          FilteredLink t(frames);
          t.run(std::vector<double>(blockSamples, 0.0));  // the switch's reset is done
          std::uint64_t noise = goldenSeed + std::uint64_t(at);
          std::vector<double> input = pseudoRandomBlock(noise, 0.0);
          for (int frame = 0; frame < maxFrames; ++frame)
            input[2 * frame + channel] = 0.0;
          ReferenceFilter reference;
          double& out = reference.previousOutput[channel];
          switch (event) {
            case decayBelowSmallestNormal:  // the decay leaves the normal range at `at`
              out = DBL_MIN / std::pow(referenceCoefficient, at + 0.5);
              break;
            case overflow:
              input[2 * at + channel] = DBL_MAX;
              if (at + 1 < frames) input[2 * (at + 1) + channel] = -DBL_MAX;
              break;
            case infiniteInput:
              input[2 * at + channel] = at % 2 == 0 ? INFINITY : -INFINITY;
              break;
            case exactSmallestNormal:  // an output of exactly DBL_MIN stays
              out = DBL_MIN / referenceCoefficient;
              input[2 * at + channel] = DBL_MIN;
              break;
          }
          t.link->filterOut[channel] = out;
          std::vector<double> expected = input;
          reference.run(expected, frames);
          const std::vector<double> output = t.run(input);
          for (int i = 0; i < frames * 2; ++i)
            ASSERT_EQ(bitsOf(output[i]), bitsOf(expected[i]))
                << "event " << event << ", channel " << channel << ", " << frames
                << " frames, at " << at << ": sample " << i;
          for (int c = 0; c < 2; ++c) {
            ASSERT_EQ(bitsOf(t.link->filterIn[c]), bitsOf(reference.previousInput[c]));
            ASSERT_EQ(bitsOf(t.link->filterOut[c]), bitsOf(reference.previousOutput[c]));
          }
        }
      }
    }
  }
}

// The filter checks a run's last output apart from the others, since no
// step of the run works on it: a decay or an overflow that happens there, or
// just after, at the start of the next run, is settled too.
TEST(DcFilter, SettlingAtTheEdgesOfRunsMatchesThePlainLoop) {
  for (bool decay : {true, false}) {
    for (int channel = 0; channel < 2; ++channel) {
      for (int at : {31, 32, 63, 64, 127, 128, 254, 255}) {
        FilteredLink t;
        t.run(std::vector<double>(blockSamples, 0.0));  // the switch's reset is done
        std::uint64_t noise = goldenSeed + std::uint64_t(at);
        std::vector<double> input = pseudoRandomBlock(noise, 0.0);
        ReferenceFilter reference;
        if (decay) {  // the channel's decay leaves the normal range at `at`
          for (int frame = 0; frame < maxFrames; ++frame)
            input[2 * frame + channel] = 0.0;
          reference.previousOutput[channel] =
              DBL_MIN / std::pow(referenceCoefficient, at + 0.5);
        } else {
          input[2 * at + channel] = DBL_MAX;
          if (at > 0) input[2 * (at - 1) + channel] = -DBL_MAX;
        }
        t.link->filterOut[channel] = reference.previousOutput[channel];
        std::vector<double> expected = input;
        reference.run(expected, maxFrames);
        const std::vector<double> output = t.run(input);
        for (int i = 0; i < blockSamples; ++i)
          ASSERT_EQ(bitsOf(output[i]), bitsOf(expected[i]))
              << (decay ? "decay" : "overflow") << ", channel " << channel << ", at "
              << at << ": sample " << i;
        for (int c = 0; c < 2; ++c)
          ASSERT_EQ(bitsOf(t.link->filterOut[c]), bitsOf(reference.previousOutput[c]));
      }
    }
  }
}

// An output that comes out subnormal exactly, with no rounding, from normal
// operands raises no flag of the processor; as the last frame of a run, of
// a block of 1 frame or of the frame after the first 128, it is settled too.
TEST(DcFilter, ExactSubnormalAtTheEndOfARunBecomesZero) {
  for (std::int32_t frames : {1, 129}) {
    for (int channel = 0; channel < 2; ++channel) {
      FilteredLink t(frames);
      t.run(std::vector<double>(blockSamples, 0.0));  // the switch's reset is done
      std::vector<double> input(blockSamples, 0.0);
      ReferenceFilter reference;
      reference.previousOutput[channel] = 8 * DBL_MIN;  // a decay, normal to the end
      std::vector<double> before = input;
      reference.run(before, frames - 1);
      const double last = frames == 1 ? 8 * DBL_MIN : before[2 * (frames - 2) + channel];
      const double product = last * referenceCoefficient;
      // (x - 0) + product is exactly DBL_MIN / 2.
      input[2 * (frames - 1) + channel] = DBL_MIN / 2 - product;
      ASSERT_EQ(input[2 * (frames - 1) + channel] + product, DBL_MIN / 2);
      ASSERT_GE(std::fabs(input[2 * (frames - 1) + channel]), DBL_MIN);
      t.link->filterOut[channel] = 8 * DBL_MIN;
      ReferenceFilter again;
      again.previousOutput[channel] = 8 * DBL_MIN;
      std::vector<double> expected = input;
      again.run(expected, frames);
      const std::vector<double> output = t.run(input);
      for (int i = 0; i < frames * 2; ++i)
        ASSERT_EQ(bitsOf(output[i]), bitsOf(expected[i]))
            << frames << " frames, channel " << channel << ": sample " << i;
      EXPECT_EQ(bitsOf(output[2 * (frames - 1) + channel]), bitsOf(0.0));
    }
  }
}

// The filter reads the processor's sticky flags of floating point by
// clearing them for a while: a host's flags stay raised, and its control
// bits stay as they were, whatever the block raised.
TEST(DcFilter, KeepsTheHostsFloatingPointFlagsAndControl) {
#if defined(__SSE2__)
  FilteredLink t;
  t.run(std::vector<double>(blockSamples, 0.0));
  const unsigned int before = _mm_getcsr();
  for (unsigned int flags : {0x00u, 0x3Fu}) {
    _mm_setcsr((before & ~0x3Fu) | flags);
    std::vector<double> input(blockSamples, 0.0);
    input[0] = DBL_MAX;
    input[2] = -DBL_MAX;     // overflows
    input[5] = DBL_MIN / 3;  // a subnormal input
    t.run(input);
    const unsigned int after = _mm_getcsr();
    _mm_setcsr(before);
    EXPECT_EQ(after & ~0x3Fu, before & ~0x3Fu);
    EXPECT_EQ(after & flags, flags);
  }
#else
  GTEST_SKIP() << "no SSE2 control register";
#endif
}

TEST(DcFilter, HugeFiniteInputNeverOverflowsToInfinity) {
  FilteredLink t;
  std::vector<double> input(blockSamples);
  for (int i = 0; i < blockSamples; ++i) input[i] = (i / 2) % 2 == 0 ? DBL_MAX : -DBL_MAX;
  for (int block = 0; block < 3; ++block)
    for (double sample : t.run(input)) ASSERT_TRUE(std::isfinite(sample));
}

}  // namespace
