/*
 * Plays a known signal through the playback callback and compares the recording with the same
 * chain run directly, block by block, so a switch, pause or underrun that lands in the wrong place
 * shows as differing samples. Input reaches LivePlayback::process either from a ring whose frames
 * the callback runs through the chain, or from an EngineFeed, whose producer has run them ahead of
 * time. Tests on a Player push their input and set `ended` before they play to the end; those on
 * an EngineFeed start it before the first period and stop it after the last. The ring and the key
 * script parser are tested alone first.
 */
#include "host/play/live_playback.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>
#include <vector>

#include "host/hosting/link_chain.h"
#include "host/hosting/module_loader.h"
#include "host/play/engine_feed.h"
#include "host/play/frame_ring.h"
#include "host/play/key_script.h"
#include "host/validate/hazard_counts.h"

namespace {

constexpr int rate = 48000;

TEST(FrameRing, KeepsOrderAcrossTheWrapAndRefusesWhatHasNoRoom) {
  // Room for 5 frames of 2 samples; push, pull and readable count frames, not samples.
  FrameRing<float> ring(5, 2);
  const float in[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  float out[10] = {};
  EXPECT_EQ(ring.push(in, 3), 3u);
  EXPECT_EQ(ring.pull(out, 2), 2u);
  // One frame is left after 3 in and 2 out, so 4 more fill the 5 exactly and run past the end of
  // the storage.
  EXPECT_EQ(ring.push(in, 4), 4u);  // wraps
  EXPECT_EQ(ring.push(in, 1), 0u);  // full
  EXPECT_EQ(ring.readable(), 5u);
  // Asking for more than is held gives what there is: 5 frames, which are the 10 samples of `out`.
  EXPECT_EQ(ring.pull(out, 9), 5u);
  // The third frame of the first push (5, 6) comes out ahead of the four frames of the second.
  const float expected[10] = {5, 6, 1, 2, 3, 4, 5, 6, 7, 8};
  for (int i = 0; i < 10; ++i) EXPECT_EQ(out[i], expected[i]) << i;
}

TEST(KeyScript, ReadsTimesAndKeysAndNamesTheFaultyLine) {
  std::vector<ScriptLine> lines;
  std::string error;
  // Comment lines, empty lines, leading and trailing blanks, a tab as separator and a CRLF ending
  // are all accepted, which leaves 4 keys from 6 lines.
  ASSERT_TRUE(
      parseKeyScript("# switches\n0.5 m\n\n  1 f \n2\tspace\r\n3 q\n", lines, error))
      << error;
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0].seconds, 0.5);
  EXPECT_EQ(lines[0].key, 'm');
  EXPECT_EQ(lines[1].key, 'f');
  EXPECT_EQ(lines[2].key, ' ');
  EXPECT_EQ(lines[3].key, 'q');
  // Half a second at 48000 frames a second is frame 24000.
  EXPECT_EQ(scriptEvents(lines, rate)[0].frame, 24000);

  const struct {
    const char* text;
    const char* error;
  } faults[] = {
      {"1 m\nsoon m\n", "line 2: \"soon\" is no time in seconds from 0"},
      {"-1 m\n", "line 1: \"-1\" is no time in seconds from 0"},
      {"1 x\n", "line 1: the key is m, f, space or q, not \"x\""},
      {"1\n", "line 1: the key is m, f, space or q, not \"\""},
      {"1 m f\n", "line 1: the key is m, f, space or q, not \"m f\""},
  };
  for (const auto& fault : faults) {
    std::vector<ScriptLine> none;
    EXPECT_FALSE(parseKeyScript(fault.text, none, error)) << fault.text;
    EXPECT_EQ(error, fault.error);
  }
}

// A chain of the module with one input, its frames pushed into the ring
// the callback pulls from.
struct Player {
  // The recording has room for 4 s, more than any test here plays. The chain and the playback are
  // given the same `dcFilter`, so that they start from the same switch state.
  explicit Player(std::vector<ScriptEvent> script = {}, bool dcFilter = false,
                  std::size_t ringFrames = rate)
      : input(ringFrames, 2), record(rate * 4, 2) {
    LoadedModule module;
    std::string error;
    EXPECT_TRUE(loadModule(NATIVE_MODULE_PATH, module, error)) << error;
    ChainSettings settings;
    settings.dcFilter = dcFilter;
    EXPECT_TRUE(chain.build(module.factory(), settings, error)) << error;
    source = std::make_unique<ChainPlaySource>(chain, input, ended, 1);
    playback = std::make_unique<LivePlayback>(*source, &record, std::move(script), false,
                                              dcFilter);
  }
  // Periods of `period` frames until the sound has ended; the frames the
  // recording holds.
  std::vector<float> playToTheEnd(std::uint32_t period) {
    // Ends only if the test has set `ended`: until then an empty ring counts as an underrun, not
    // as the end, and the loop would go on for ever.
    std::vector<float> left(period), right(period);
    while (!playback->state().ended) playback->process(left.data(), right.data(), period);
    std::vector<float> recorded(record.readable() * 2);
    record.pull(recorded.data(), record.readable());
    return recorded;
  }

  // The source works on `chain`, `input` and `ended`, and the playback on the source and `record`.
  // Members are destroyed in reverse order, so these two must stay declared last.
  LinkChain chain;
  FrameRing<double> input;
  FrameRing<float> record;
  std::atomic<bool> ended{false};
  std::unique_ptr<ChainPlaySource> source;
  std::unique_ptr<LivePlayback> playback;
};

// A sine with a DC offset, which the filter's switching shows.
std::vector<double> testSignal(std::int32_t frames) {
  std::vector<double> samples(std::size_t(frames) * 2);
  for (std::int32_t i = 0; i < frames; ++i) {
    // The channels differ in level, sign and frequency, so swapped or mixed channels would not
    // compare equal. The peak is 0.8, within full scale.
    samples[2 * i] = 0.3 + 0.5 * std::sin(i * 0.01);
    samples[2 * i + 1] = 0.3 - 0.4 * std::sin(i * 0.013);
  }
  return samples;
}

// The same chain run a block at a time, switched before the blocks named.
std::vector<float> switchedAtBlocks(const std::vector<double>& signal, std::int32_t block,
                                    const std::vector<std::pair<int, char>>& switches) {
  LoadedModule module;
  std::string error;
  EXPECT_TRUE(loadModule(NATIVE_MODULE_PATH, module, error)) << error;
  LinkChain chain;
  EXPECT_TRUE(chain.build(module.factory(), ChainSettings{}, error)) << error;
  bool mute = false, dcFilter = false;
  std::vector<float> out;
  // A `block` must fit these buffers. Only `after` is kept; `before` is there because runBlock
  // fills both.
  double before[LinkChain::blockSamples], after[LinkChain::blockSamples];
  const auto frames = std::int32_t(signal.size() / 2);
  for (std::int32_t start = 0, index = 0; start < frames; start += block, ++index) {
    // Each entry toggles its switch, so the same key twice turns it back. Entries naming the same
    // block all take effect before it runs; any key but m counts as the DC filter.
    for (const auto& [at, key] : switches)
      if (at == index) (key == 'm' ? mute : dcFilter) ^= true;
    chain.switchTo(mute, dcFilter);
    const double* inputs[1] = {signal.data() + 2 * start};
    // The last block is cut to the frames left, as in playback: 10340 frames make 40 blocks of 256
    // and one of 100.
    const std::int32_t count = std::min(block, frames - start);
    chain.runBlock(inputs, count, before, after);
    for (std::int32_t i = 0; i < 2 * count; ++i)
      out.push_back(static_cast<float>(after[i]));
  }
  return out;
}

TEST(LivePlayback, ScriptedSwitchesLandOnTheFirstBlockAtOrAfterTheirTime) {
  constexpr std::int32_t frames = 40 * 256 + 100;  // a short last block
  const std::vector<double> signal = testSignal(frames);
  // Frame 2560 starts block 10; 2561 lands on block 11; two in one block.
  Player player({{2560, 'f'}, {2561, 'm'}, {5000, 'm'}, {7700, 'f'}, {7701, 'm'}});
  ASSERT_EQ(player.input.push(signal.data(), frames), std::size_t(frames));
  // Set after the push, so that the sound ends once the ring is drained rather than underrunning.
  player.ended = true;
  const std::vector<float> recorded = player.playToTheEnd(256);
  // An event takes effect at its frame divided by 256, rounded up: 5000 / 256 = 19.5 gives block
  // 20, and 7700 and 7701 both give block 31.
  EXPECT_EQ(recorded,
            switchedAtBlocks(signal, 256,
                             {{10, 'f'}, {11, 'm'}, {20, 'm'}, {31, 'f'}, {31, 'm'}}));
  const LivePlayback::State state = player.playback->state();
  EXPECT_EQ(state.framesPlayed, frames);
  EXPECT_EQ(state.underruns, 0);
  // Three presses of m leave mute on, two of f leave the filter off.
  EXPECT_TRUE(state.mute);
  EXPECT_FALSE(state.dcFilter);
}

TEST(LivePlayback, PeriodsLongerThanABlockRunInBlocksAndPlayTheSame) {
  constexpr std::int32_t frames = 5000;
  const std::vector<double> signal = testSignal(frames);
  Player player({}, true);
  player.input.push(signal.data(), frames);
  player.ended = true;
  // 5000 frames are four periods of 1024 and 904 over; at 64 they are 78 periods and 8 over. With
  // the DC filter on, each sample depends on earlier ones, so state lost between blocks would
  // show.
  const std::vector<float> recorded = player.playToTheEnd(1024);
  Player reference({}, true);
  reference.input.push(signal.data(), frames);
  reference.ended = true;
  EXPECT_EQ(recorded, reference.playToTheEnd(64));
  // The silence that pads the last period is not recorded.
  EXPECT_EQ(recorded.size(), std::size_t(frames) * 2);
}

TEST(LivePlayback, AnEmptyRingPlaysSilenceCountsAnUnderrunAndLosesNoInput) {
  const std::vector<double> signal = testSignal(512);
  Player player;
  // Filled with ones, so the zeros checked below must have been written by the callback.
  std::vector<float> left(256, 1.0f), right(256, 1.0f);
  // `ended` is still false here, which makes the empty ring an underrun.
  player.playback->process(left.data(), right.data(), 256);
  EXPECT_EQ(left, std::vector<float>(256, 0.0f));
  EXPECT_EQ(player.playback->state().underruns, 1);
  EXPECT_EQ(player.playback->state().framesPlayed, 0);
  player.input.push(signal.data(), 512);
  player.ended = true;
  const std::vector<float> recorded = player.playToTheEnd(256);
  // The underrun's silence was handed to the server, so it is recorded.
  ASSERT_EQ(recorded.size(), (256u + 512u) * 2);
  EXPECT_EQ(std::vector<float>(recorded.begin(), recorded.begin() + 512),
            std::vector<float>(512, 0.0f));
  EXPECT_EQ(player.playback->state().framesPlayed, 512);
}

TEST(LivePlayback, PausePlaysSilenceWithoutTakingInput) {
  const std::vector<double> signal = testSignal(1024);
  // The pause begins with block 1 and ends with block 3. The second event is reached only because
  // the script's clock runs on through the silence, while the input stands still.
  Player player({{256, ' '}, {768, ' '}});
  player.input.push(signal.data(), 1024);
  player.ended = true;
  const std::vector<float> recorded = player.playToTheEnd(256);
  const std::vector<float> plain = switchedAtBlocks(signal, 256, {});
  ASSERT_EQ(recorded.size(), plain.size() + 2 * 512);
  // Offsets count samples, two to a frame: 512 is frame 256, where the pause begins, and 1536 is
  // frame 768, where the input goes on from its own frame 256.
  EXPECT_EQ(std::vector<float>(recorded.begin(), recorded.begin() + 512),
            std::vector<float>(plain.begin(), plain.begin() + 512));
  EXPECT_EQ(std::vector<float>(recorded.begin() + 512, recorded.begin() + 1536),
            std::vector<float>(1024, 0.0f));
  EXPECT_EQ(std::vector<float>(recorded.begin() + 1536, recorded.end()),
            std::vector<float>(plain.begin() + 512, plain.end()));
}

TEST(LivePlayback, APeriodAllocatesLocksSleepsAndCallsTheSystemNever) {
  const std::string why = whyHazardsAreNotCounted();
  if (!why.empty()) GTEST_SKIP() << why;
  constexpr std::int32_t frames = rate;
  const std::vector<double> signal = testSignal(frames);
  Player player(
      {{rate / 4, 'f'}, {rate / 3, 'm'}, {rate / 2, ' '}, {rate / 2 + 999, ' '}});
  player.input.push(signal.data(), frames);
  player.ended = true;
  HazardCounts counted;
  std::thread audio([&] {
    // Allocated before counting starts, so that the buffers are not held against the callback.
    std::vector<float> left(256), right(256);
    countHazards(true);
    const HazardCounts before = hazardsCounted();
    while (!player.playback->state().ended) {
      player.playback->process(left.data(), right.data(), 256);
      player.playback->press('f');  // as the user-interface thread would
    }
    const HazardCounts after = hazardsCounted();
    countHazards(false);
    // Only the difference is kept, so hazards counted before the loop do not matter. The main
    // thread reads it after the join, which makes the plain struct free of races.
    counted.allocations = after.allocations - before.allocations;
    counted.locks = after.locks - before.locks;
    counted.sleeps = after.sleeps - before.sleeps;
    counted.systemCalls = after.systemCalls - before.systemCalls;
  });
  audio.join();
  EXPECT_EQ(counted.allocations, 0u);
  EXPECT_EQ(counted.locks, 0u);
  EXPECT_EQ(counted.sleeps, 0u);
  EXPECT_EQ(counted.systemCalls, 0u);
  // 48000 frames need at least 188 periods of 256, so a loop that ended early cannot pass with
  // zero hazards.
  EXPECT_GT(player.playback->state().callbacks, 180);
}

// The chain in this process as an engine of another process would run it,
// counting the blocks it runs.
class ChainEngine : public BlockEngine {
 public:
  ChainEngine() {
    LoadedModule module;
    std::string error;
    EXPECT_TRUE(loadModule(NATIVE_MODULE_PATH, module, error)) << error;
    EXPECT_TRUE(chain.build(module.factory(), ChainSettings{}, error)) << error;
  }
  bool runBlock(const double* const* inputs, std::int32_t frames, double* before,
                double* after, std::string&) override {
    chain.runBlock(inputs, frames, before, after);
    // Atomic, as the feed's producer adds to it while the test's thread reads it.
    framesRun += frames;
    return true;
  }
  void setSwitches(bool mute, bool dcFilter) override { chain.switchTo(mute, dcFilter); }
  bool finish(std::string&) override { return true; }

  LinkChain chain;
  std::atomic<std::int64_t> framesRun{0};
};

// A source of the test signal's frames.
class SignalSource : public BlockSource {
 public:
  explicit SignalSource(std::vector<double> samples) : samples(std::move(samples)) {}
  // Past the end it still returns true, with `delivered` at 0; a block that is only partly covered
  // is filled up with zeros.
  bool read(double* stereo, std::int32_t frames, std::int32_t& delivered,
            std::string&) override {
    const auto left = std::int32_t((samples.size() - at) / 2);
    delivered = std::min(frames, left);
    std::fill(stereo, stereo + 2 * frames, 0.0);
    std::copy_n(samples.begin() + std::ptrdiff_t(at), 2 * delivered, stereo);
    at += 2 * std::size_t(delivered);
    return true;
  }
  int sampleRate() const override { return rate; }
  std::int64_t frameCount() const override { return std::int64_t(samples.size() / 2); }
  std::string name() const override { return "signal"; }
  std::string description() const override { return "signal"; }
  SourceFacts facts() const override { return {}; }

 private:
  std::vector<double> samples;
  // Counts samples, not frames, so it moves by two for each frame delivered.
  std::size_t at = 0;
};

// Periods shorter than a block: the producer tops the ring up as each
// period is taken, rather than once the callback has emptied it.
TEST(EngineFeed, RefillsAfterEachShortPeriod) {
  constexpr std::int32_t ahead = 4, period = 64;
  const std::vector<double> signal = testSignal(40 * 256);
  std::vector<std::unique_ptr<BlockSource>> sources;
  sources.push_back(std::make_unique<SignalSource>(signal));
  ChainEngine engine;
  EngineFeed feed(engine, sources, ahead * period, period, false, false);
  LivePlayback playback(feed, nullptr, {}, false, false);
  feed.start();
  // Checked without waiting: start() has to fill the ring, 4 periods of 64 frames, before it
  // returns.
  EXPECT_EQ(engine.framesRun.load(), ahead * period);
  std::vector<float> left(period), right(period);
  playback.process(left.data(), right.data(), period);
  // Gives the producer about 2 s at least to run one more block, so a feed that does not refill
  // fails the check below instead of hanging the test.
  for (int wait = 0; wait < 2000 && engine.framesRun.load() < (ahead + 1) * period;
       ++wait)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Exactly 320 frames: the one period taken is replaced, and nothing is run beyond the ring's
  // depth.
  EXPECT_EQ(engine.framesRun.load(), (ahead + 1) * period);
  feed.stop();
}

TEST(EngineFeed, RunsABoundedWayAheadAndSwitchesWithinThatManyBlocks) {
  constexpr std::int32_t frames = 40 * 256;
  constexpr std::int32_t ahead = 4;
  const std::vector<double> signal = testSignal(frames);
  std::vector<std::unique_ptr<BlockSource>> sources;
  sources.push_back(std::make_unique<SignalSource>(signal));
  ChainEngine engine;
  EngineFeed feed(engine, sources, ahead * 256, 256, false, false);
  // Room for the whole signal, so all that is played can be compared at the end.
  FrameRing<float> record(frames, 2);
  LivePlayback playback(feed, &record, {{2560, 'm'}}, false, false);
  feed.start();
  // With nothing pulled, the producer stays the ring's depth ahead.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(engine.framesRun.load(), ahead * 256);
  std::vector<float> left(256), right(256);
  while (!playback.state().ended) {
    playback.process(left.data(), right.data(), 256);
    // The next period comes once the producer has filled the ring again, as
    // it does within a server's period.
    while (engine.framesRun.load() - playback.state().framesHanded < ahead * 256 &&
           !feed.producedAll())
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    EXPECT_LE(engine.framesRun.load() - playback.state().framesHanded, ahead * 256);
  }
  feed.stop();
  EXPECT_FALSE(feed.failed());
  EXPECT_EQ(playback.state().underruns, 0);
  std::vector<float> recorded(record.readable() * 2);
  record.pull(recorded.data(), record.readable());
  // Asked for at block 10, run from the block the producer runs next: 14,
  // as it kept the ring full.
  EXPECT_EQ(recorded, switchedAtBlocks(signal, 256, {{10 + ahead, 'm'}}));
}

}  // namespace
