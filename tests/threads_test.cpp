// The host's UI thread switches a link while its audio thread runs blocks.
// Run under ThreadSanitizer (the native-tsan preset) this shows the two
// share the link without a data race; in every build it shows that no block
// is treated under a mixture of two states of a switch, and that a switch
// takes effect by the next block. That the audio side never waits (no lock,
// no sleep) is shown by the real-time suite, which intercepts those calls.
#include <atomic>
#include <cfloat>
#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>

#include "host/hosting/reference_filter.h"
#include "host/validate/instruction_steps.h"
#include "tests/host_fixture.h"

namespace {

// Classes of a block whose two channels carried the same constant input.
enum BlockClass : unsigned {
  allInput = 1,  // neither muted nor filtered
  allZero = 2,   // muted or nothing mixed in, unfiltered (or a silent filter)
  filtered = 4,  // every frame after the first is the one before × 0.9912
  channelsEqual = 8,
};

unsigned classify(const std::vector<double>& block, double input) {
  unsigned found = allInput | allZero | filtered | channelsEqual;
  for (int frame = 0; frame < link_abi::maxFrames; ++frame) {
    const double left = block[2 * frame], right = block[2 * frame + 1];
    if (std::memcmp(&left, &right, sizeof left) != 0) found &= ~unsigned(channelsEqual);
    if (left != input) found &= ~unsigned(allInput);
    if (left != 0.0) found &= ~unsigned(allZero);
    if (frame > 0) {
      double decayed = block[2 * frame - 2] * referenceCoefficient;
      if (std::fabs(decayed) < DBL_MIN) decayed = 0.0;
      if (left != decayed) found &= ~unsigned(filtered);
    }
  }
  return found;
}

// What a block that started after the UI's last switch must look like.
bool matchesSwitches(unsigned found, bool muted, bool filterOn) {
  if ((found & channelsEqual) == 0) return false;
  if (filterOn) return (found & filtered) != 0 && (muted || (found & allInput) == 0);
  return (found & (muted ? allZero : allInput)) != 0;
}

TEST(Threads, MenusOnTheUiThreadWhileTheAudioThreadRunsBlocks) {
  LinkUnderTest upstream, t;
  RecordingHostServices host;
  t.handler->Initialize(&host);
  const std::int32_t mutedId = host.registrations[link_abi::mutedStatus].id;
  const std::int32_t filterId = host.registrations[link_abi::dcFilterStatus].id;
  upstream.link->RouteOutput(t.link, 0, 0, nullptr);
  // The input changes from block to block, so that a filtered block is
  // never mistaken for an unfiltered one.
  double input = 0.5;
  HostRoutine source;
  source.body = [&input](BlockDescriptor* block) {
    for (int i = 0; i < link_abi::blockSamples; ++i) block->buffers[0][i] = input;
  };
  HostRoutine passThrough;
  source.attachTo(upstream.link);
  passThrough.attachTo(t.link);

  std::atomic<bool> uiDone{false};
  std::atomic<std::uint64_t> blocksStarted{0};
  // The index of the last finished block and its class, in one word.
  std::atomic<std::uint64_t> lastFinished{0};
  std::atomic<int> wrongTexts{0}, wrongStatuses{0}, lateSwitches{0};

  std::thread ui([&] {
    bool muted = false, filterOn = false;
    for (int i = 0; i < 100000; ++i) {
      t.handler->RunLinkMenuItem(t.link, muteItem);
      t.handler->RunLinkMenuItem(t.link, dcFilterItem);
      muted = !muted;
      filterOn = !filterOn;
      if (i % 3 == 0) {
        t.handler->RunLinkMenuItem(t.link, dcFilterItem);
        filterOn = !filterOn;
      }
      char mute[32], filter[32];
      t.handler->GetLinkMenuText(t.link, muteItem, mute);
      t.handler->GetLinkMenuText(t.link, dcFilterItem, filter);
      if (std::strcmp(mute, muted ? "Unmute Audio" : "Mute Audio") != 0 ||
          std::strcmp(filter, filterOn ? "Unapply DC Filter" : "Apply DC Filter") != 0)
        ++wrongTexts;
      std::int32_t items[link_abi::statusCount] = {};
      StatusList list{0, items};
      t.link->GetStatus(&list);
      const std::int32_t expectedCount = (muted ? 1 : 0) + (filterOn ? 1 : 0);
      if (list.count != expectedCount || (muted && items[0] != mutedId) ||
          (filterOn && items[list.count - 1] != filterId))
        ++wrongStatuses;
      // Now and then, wait for a block that started after these switches
      // and see that it was treated under them.
      if (i % 50 == 0) {
        // A read-modify-write, so that the audio thread's next block start
        // synchronises with these switches.
        const std::uint64_t started = blocksStarted.fetch_add(0);
        std::uint64_t finished;
        while (((finished = lastFinished.load()) >> 8) <= started)
          std::this_thread::yield();
        if (!matchesSwitches(unsigned(finished & 0xFF), muted, filterOn)) ++lateSwitches;
      }
    }
    uiDone = true;
  });

  int mixedBlocks = 0;
  std::vector<double> dest(link_abi::blockSamples);
  std::uint64_t blocks = 0;
  while (!uiDone || blocks < 100) {
    const std::uint64_t index = blocksStarted.fetch_add(1) + 1;
    input = index % 2 == 0 ? 0.5 : -0.25;
    upstream.link->Process();
    t.link->MixInput(0, 0, 0);
    t.link->Process();
    t.link->RouteOutput(nullptr, 0, 0, dest.data());
    const unsigned found = classify(dest, input);
    // One state of each switch per block: either untouched by the filter
    // (the input, or zeros) or filtered throughout, the channels alike.
    if ((found & channelsEqual) == 0 || (found & (allInput | allZero | filtered)) == 0)
      ++mixedBlocks;
    lastFinished.store(index << 8 | found);
    ++blocks;
  }
  ui.join();
  EXPECT_EQ(mixedBlocks, 0);
  EXPECT_EQ(wrongTexts.load(), 0);
  EXPECT_EQ(wrongStatuses.load(), 0);
  EXPECT_EQ(lateSwitches.load(), 0);
}

// The audio thread runs a block of the link each time the UI thread asks,
// and the UI thread waits for it; asked after every instruction of a
// switch, the blocks see the link at each point the switch passes through.
struct BlocksOnAsk {
  explicit BlocksOnAsk(LinkUnderTest& t) : t(t) {}
  void serve() {
    while (!done.load()) {
      if (run.load() == asked.load()) continue;
      t.link->Process();
      if (outputs.size() < outputs.capacity()) outputs.push_back(t.copyOut(8));
      run.fetch_add(1);
    }
  }
  static bool block(void* self) {
    auto* blocks = static_cast<BlocksOnAsk*>(self);
    const long wanted = blocks->asked.fetch_add(1) + 1;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (blocks->run.load() < wanted)
      if (std::chrono::steady_clock::now() > until) return false;
    return true;
  }
  static void switchFilter(void* self) {
    auto* blocks = static_cast<BlocksOnAsk*>(self);
    blocks->t.handler->RunLinkMenuItem(blocks->t.link, dcFilterItem);
  }

  LinkUnderTest& t;
  std::vector<std::vector<double>> outputs;  // the audio thread's until it ends
  std::atomic<long> asked{0}, run{0};
  std::atomic<bool> done{false};
};

// The filter's switch asks for the reset before the switch can be seen:
// after every instruction of the switch that turns it on, the audio
// thread's next block is either untouched or filtered from a cleared state,
// never from the state the filter was left in when it was last on.
TEST(Threads, FilterSwitchedOnIsNeverSeenBeforeItsReset) {
  const std::string whyNot = whyInstructionsCannotBeStepped();
  if (!whyNot.empty()) GTEST_SKIP() << whyNot;
  LinkUnderTest t(4);
  HostRoutine source = constantRoutine(0.5);
  source.attachTo(t.link);
  BlocksOnAsk blocks(t);
  blocks.outputs.reserve(100000);
  std::thread audio([&] { blocks.serve(); });
  // A state of the filter's own, left behind when it is switched off.
  BlocksOnAsk::switchFilter(&blocks);
  for (int block = 0; block < 3; ++block) BlocksOnAsk::block(&blocks);
  BlocksOnAsk::switchFilter(&blocks);
  BlocksOnAsk::block(&blocks);
  const long before = blocks.asked.load();
  ASSERT_TRUE(runInstructionByInstruction(&BlocksOnAsk::switchFilter, &blocks,
                                          &BlocksOnAsk::block, &blocks));
  const long stepped = blocks.asked.load() - before;
  BlocksOnAsk::block(&blocks);
  blocks.done = true;
  audio.join();

  ASSERT_GT(stepped, 10) << "the switch ran one instruction at a time";
  std::vector<double> cleared(8, 0.5);
  ReferenceFilter fromZero;
  fromZero.run(cleared.data(), 4, 2);
  const std::vector<double> untouched(8, 0.5);
  const std::size_t firstStepped = std::size_t(before);
  ASSERT_EQ(blocks.outputs[firstStepped - 1], untouched);
  std::size_t firstFiltered = 0;
  for (std::size_t block = firstStepped; block < blocks.outputs.size(); ++block)
    if (blocks.outputs[block] != untouched) {
      firstFiltered = block;
      break;
    }
  ASSERT_NE(firstFiltered, 0u) << "the filter is on after the switch";
  EXPECT_EQ(blocks.outputs[firstFiltered], cleared)
      << "block " << firstFiltered - firstStepped + 1 << " of the " << stepped
      << " run after an instruction of the switch";
  // Every block after it goes on from there: the reset was taken once.
  for (std::size_t block = firstFiltered + 1; block < blocks.outputs.size(); ++block) {
    std::vector<double> goesOn(8, 0.5);
    fromZero.run(goesOn.data(), 4, 2);
    ASSERT_EQ(blocks.outputs[block], goesOn)
        << "block " << block - firstFiltered + 1 << " the filter treated";
  }
}

}  // namespace
