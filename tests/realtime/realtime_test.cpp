// What a real-time host needs of the module beyond its single blocks: the
// output does not depend on how a signal is cut into blocks, nothing on the
// audio path allocates, locks, sleeps or shows a message, and a long run
// with the switches flipping stays finite and reproducible.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "host/hosting/menu_items.h"
#include "plugin/link_handler.h"
#include "testing/golden_signal.h"
#include "testing/module_under_test.h"
#include "tests/module_handler.h"
#include "tests/realtime/hazard_probe.h"

#ifndef ZELM_SOAK_BLOCKS
#define ZELM_SOAK_BLOCKS 10000000
#endif

namespace {

using link_abi::blockSamples;
using link_abi::maxFrames;

// A host routine that copies the next frames of a long stereo signal into
// each block it is handed, as a host's reader of a file would.
struct SignalReader {
  const std::vector<double>* signal = nullptr;
  std::size_t frame = 0;
  static void ZELM_HOST_MEMBER_CALL read(void* context, BlockDescriptor* block) {
    auto* reader = static_cast<SignalReader*>(context);
    const std::size_t count = std::size_t(block->frames) * 2;
    std::memcpy(block->buffers[0], reader->signal->data() + reader->frame * 2,
                count * sizeof(double));
    reader->frame += std::size_t(block->frames);
  }
};

void ZELM_HOST_MEMBER_CALL leaveAsIs(void*, BlockDescriptor*) {}

// An upstream link that reads a signal, and a filtered link L that sums it
// and copies it out, both on the host's one frame count.
struct FilteredChain {
  FilteredChain()
      : handler(moduleHandler()),
        upstream(handler->CreateLink()),
        l(handler->CreateLink()) {
    upstream->AttachFrameCount(&frames);
    l->AttachFrameCount(&frames);
    upstream->SetCallback(&reader, 0, &SignalReader::read);
    upstream->RouteOutput(l, 0, 0, nullptr);
    l->SetCallback(nullptr, 0, &leaveAsIs);
    handler->RunLinkMenuItem(l, dcFilterItem);
  }
  // One block of `count` frames; the output goes to `dest`.
  void block(std::int32_t count, double* dest) {
    frames = count;
    upstream->Process();
    l->MixInput(0, 0, 0);
    l->Process();
    l->RouteOutput(nullptr, 0, 0, dest);
  }
  std::int32_t frames = maxFrames;
  SignalReader reader;
  LinkHandler* handler;
  AudioLink* upstream;
  AudioLink* l;
};

std::vector<double> longSignal(std::size_t frames) {
  std::uint64_t state = goldenSeed;
  std::vector<double> signal;
  while (signal.size() < frames * 2) {
    std::vector<double> block = pseudoRandomBlock(state, 0.4);
    signal.insert(signal.end(), block.begin(), block.end());
  }
  signal.resize(frames * 2);
  return signal;
}

TEST(BlockSplit, AnyCutOfASignalIntoBlocksGivesTheOutputOfBlocksOf256) {
  constexpr std::size_t totalFrames = maxFrames * 400;
  const std::vector<double> signal = longSignal(totalFrames);

  FilteredChain whole;
  whole.reader.signal = &signal;
  std::vector<double> expected(signal.size());
  for (std::size_t frame = 0; frame < totalFrames; frame += maxFrames)
    whole.block(maxFrames, expected.data() + frame * 2);

  FilteredChain cut;
  cut.reader.signal = &signal;
  std::vector<double> output(signal.size());
  // A new link's first block is open already, with the count read when the
  // host attached it: the cut starts with a block of 256 like the whole.
  const std::int32_t favourites[] = {maxFrames, 0, 1, 17, maxFrames - 1};
  std::uint64_t random = 0x2545F4914F6CDD1Dull;
  std::size_t frame = 0, blocks = 0;
  constexpr double untouched = -3.25;
  while (frame < totalFrames) {
    random ^= random << 13, random ^= random >> 7, random ^= random << 17;
    std::int32_t count =
        blocks < 5 ? favourites[blocks] : std::int32_t(random % (maxFrames + 1));
    if (blocks % 7 == 3) count = favourites[random % 5];
    count = std::int32_t(std::min<std::size_t>(std::size_t(count), totalFrames - frame));
    // The host's destination is larger than the block: what lies past the
    // block's frames stays as the host left it.
    double dest[blockSamples + 8];
    std::fill(std::begin(dest), std::end(dest), untouched);
    const double stateBefore[2] = {cut.l->filterOut[0], cut.l->filterOut[1]};
    cut.block(count, dest);
    for (int i = count * 2; i < blockSamples + 8; ++i)
      ASSERT_EQ(dest[i], untouched) << "block " << blocks << " of " << count << " frames";
    if (count == 0) {
      EXPECT_EQ(cut.l->filterOut[0], stateBefore[0]);
      EXPECT_EQ(cut.l->filterOut[1], stateBefore[1]);
    }
    std::memcpy(output.data() + frame * 2, dest, sizeof(double) * std::size_t(count) * 2);
    frame += std::size_t(count);
    ++blocks;
  }
  EXPECT_GT(blocks, totalFrames / maxFrames);
  EXPECT_EQ(std::memcmp(output.data(), expected.data(), output.size() * sizeof(double)),
            0);
}

// The soak's chain: two sources into L, which is muted and filtered at
// random blocks, and copies out. Returns the last block's output.
struct SoakResult {
  std::vector<double> lastBlock;
  bool finite = true;
  std::uint64_t firstNonFiniteBlock = 0;
};

SoakResult soak(std::uint64_t blocks, WatchedHazards* hazards) {
  const std::vector<double> signalA = longSignal(maxFrames * 64),
                            signalB = longSignal(maxFrames * 64 + 77);
  LinkHandler* handler = moduleHandler();
  AudioLink* a = handler->CreateLink();
  AudioLink* b = handler->CreateLink();
  AudioLink* l = handler->CreateLink();
  std::int32_t frames = maxFrames;
  SignalReader readerA, readerB;
  readerA.signal = &signalA;
  readerB.signal = &signalB;
  for (AudioLink* link : {a, b, l}) link->AttachFrameCount(&frames);
  a->SetCallback(&readerA, 0, &SignalReader::read);
  b->SetCallback(&readerB, 0, &SignalReader::read);
  l->SetCallback(nullptr, 0, &leaveAsIs);
  a->RouteOutput(l, 0, 0, nullptr);
  b->RouteOutput(l, 0, 0, nullptr);

  SoakResult result;
  std::vector<double> dest(blockSamples);
  std::uint64_t random = 0x9E3779B97F4A7C15ull;
  std::unique_ptr<HazardWatch> watch(hazards != nullptr ? new HazardWatch : nullptr);
  for (std::uint64_t block = 0; block < blocks; ++block) {
    random ^= random << 13, random ^= random >> 7, random ^= random << 17;
    if (random % 512 == 0) handler->RunLinkMenuItem(l, std::int32_t(random >> 40) % 2);
    frames = random % 4 == 0 ? std::int32_t((random >> 20) % (maxFrames + 1)) : maxFrames;
    for (SignalReader* reader : {&readerA, &readerB})
      if (reader->frame + maxFrames > reader->signal->size() / 2) reader->frame = 0;
    a->Process();
    l->MixInput(0, 0, 0);
    b->Process();
    l->MixInput(0, 0, 0);
    l->Process();
    l->RouteOutput(nullptr, 0, 0, dest.data());
    if (result.finite) {
      for (std::int32_t i = 0; i < frames * 2; ++i) {
        if (!std::isfinite(dest[std::size_t(i)])) {
          result.finite = false;
          result.firstNonFiniteBlock = block;
          break;
        }
      }
    }
  }
  if (watch) *hazards = watch->counts();
  result.lastBlock = dest;
  return result;
}

// The ctest name of this test says how many blocks the build runs.
TEST(Soak, BlocksWithRandomSwitchesStayFiniteAndReplayBitForBit) {
  const std::uint64_t blocks = ZELM_SOAK_BLOCKS;
  WatchedHazards hazards;
  const SoakResult first = soak(blocks, hazardProbeAvailable() ? &hazards : nullptr);
  EXPECT_TRUE(first.finite) << "first non-finite output in block "
                            << first.firstNonFiniteBlock;
  if (hazardProbeAvailable()) {
    EXPECT_EQ(hazards.total(), 0u) << hazards.describe();
  }
  const SoakResult replay = soak(blocks, nullptr);
  EXPECT_EQ(std::memcmp(first.lastBlock.data(), replay.lastBlock.data(),
                        first.lastBlock.size() * sizeof(double)),
            0);
  if (blocks < 10000000)
    std::printf("soak scaled down to %llu blocks in this build\n",
                static_cast<unsigned long long>(blocks));
}

// The probe sees what it is meant to see: the tests below that find nothing
// would otherwise prove nothing.
TEST(Hazards, TheProbeCountsAllocationsLocksSleepsSystemCallsAndMessageBoxes) {
  if (!hazardProbeAvailable())
    GTEST_SKIP() << "calls are intercepted only in the native build without sanitizers";
  std::mutex mutex;
  HazardWatch watch;
  std::unique_ptr<int> allocated(new int(1));
  { std::lock_guard<std::mutex> lock(mutex); }
  std::this_thread::sleep_for(std::chrono::microseconds(1));
  std::fflush(stdout);
  std::int32_t counter = 0;
  moduleHandler()->RunHandlerMenuItem(&counter, signalAnalysisItem);
  const WatchedHazards counts = watch.counts();
  EXPECT_GE(counts.allocations, 1u);
  EXPECT_GE(counts.locks, 1u);
  EXPECT_GE(counts.sleeps, 1u);
  EXPECT_GE(counts.systemCalls, 1u);
  EXPECT_EQ(counts.messageBoxes, 1u);
}

TEST(Hazards, AMillionBlocksWithEveryFeatureOnAllocateNothing) {
  if (!hazardProbeAvailable())
    GTEST_SKIP() << "calls are intercepted only in the native build without sanitizers";
  const std::vector<double> signal = longSignal(maxFrames * 16);
  LinkHandler* handler = moduleHandler();
  AudioLink* upstream = handler->CreateLink();
  AudioLink* l = handler->CreateLink();
  AudioLink* downstream = handler->CreateLink();
  std::int32_t frames = maxFrames;
  SignalReader reader;
  reader.signal = &signal;
  for (AudioLink* link : {upstream, l, downstream}) link->AttachFrameCount(&frames);
  upstream->SetCallback(&reader, 0, &SignalReader::read);
  l->SetCallback(nullptr, 0, &leaveAsIs);
  downstream->SetCallback(nullptr, 0, &leaveAsIs);
  upstream->RouteOutput(l, 0, 0, nullptr);
  l->RouteOutput(downstream, 0, 0, nullptr);
  handler->RunLinkMenuItem(l, dcFilterItem);
  handler->RunLinkMenuItem(downstream, muteItem);
  handler->RunLinkMenuItem(downstream, dcFilterItem);
  std::vector<double> dest(blockSamples);
  std::int32_t items[3 * 4];
  char text[32];

  HazardWatch watch;
  for (int block = 0; block < 1000000; ++block) {
    if (reader.frame + maxFrames > signal.size() / 2) reader.frame = 0;
    if (block % 1000 == 999) handler->RunLinkMenuItem(l, muteItem);
    upstream->Process();
    l->MixInput(0, 0, 0);
    l->Process();
    l->ForwardOutput();
    downstream->MixInput(0, 0, 0);
    downstream->Process();
    l->RouteOutput(nullptr, 0, 0, dest.data());
    StatusList list{0, items};
    for (AudioLink* link : {upstream, l, downstream}) link->GetStatus(&list);
    handler->GetLinkMenuText(l, block % 2, text);
  }
  const WatchedHazards counts = watch.counts();
  EXPECT_EQ(counts.allocations + counts.frees, 0u) << counts.describe();
}

TEST(Hazards, BlocksNeitherLockNorSleepNorShowMessagesWhileTheUiSwitches) {
  if (!hazardProbeAvailable())
    GTEST_SKIP() << "calls are intercepted only in the native build without sanitizers";
  const std::vector<double> signal = longSignal(maxFrames * 16);
  LinkHandler* handler = moduleHandler();
  AudioLink* upstream = handler->CreateLink();
  AudioLink* l = handler->CreateLink();
  std::int32_t frames = maxFrames;
  SignalReader reader;
  reader.signal = &signal;
  for (AudioLink* link : {upstream, l}) link->AttachFrameCount(&frames);
  upstream->SetCallback(&reader, 0, &SignalReader::read);
  l->SetCallback(nullptr, 0, &leaveAsIs);
  upstream->RouteOutput(l, 0, 0, nullptr);

  std::atomic<bool> stop{false};
  std::thread ui([&] {
    char text[32];
    std::int32_t items[3];
    while (!stop.load()) {
      handler->RunLinkMenuItem(l, muteItem);
      handler->RunLinkMenuItem(l, dcFilterItem);
      handler->GetLinkMenuText(l, dcFilterItem, text);
      StatusList list{0, items};
      l->GetStatus(&list);
    }
  });
  std::vector<double> dest(blockSamples);
  WatchedHazards counts;
  {
    HazardWatch watch;
    for (int block = 0; block < 200000; ++block) {
      if (reader.frame + maxFrames > signal.size() / 2) reader.frame = 0;
      upstream->Process();
      l->MixInput(0, 0, 0);
      l->Process();
      l->RouteOutput(nullptr, 0, 0, dest.data());
    }
    counts = watch.counts();
  }
  stop = true;
  ui.join();
  EXPECT_EQ(counts.total(), 0u) << counts.describe();
}

}  // namespace
