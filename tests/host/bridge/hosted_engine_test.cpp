// A module run by an engine in another process gives, block for block, the
// samples the same chain of links gives in this process: with mute and the
// DC filter switched between blocks, and for blocks of any length.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "host/bridge/native_engine.h"
#include "host/bridge/wine_bridge.h"
#include "host/hosting/link_chain.h"
#include "host/hosting/module_loader.h"

namespace {

constexpr int inputCount = 2;
constexpr int blockCount = 40;

// The switches from a block on.
struct SwitchChange {
  int block;
  bool mute;
  bool dcFilter;
};
const std::vector<SwitchChange> changes = {{6, false, true},  {13, true, true},
                                           {14, false, true}, {22, false, false},
                                           {29, true, false}, {33, false, true}};

// Frames of block `block`: whole blocks, with short ones among them.
std::int32_t framesOf(int block) {
  return block % 7 == 3 ? 1 + block * 5 : LinkChain::maxFrames;
}

// Input `input`'s samples of block `block`: two tones on a DC offset.
std::vector<double> inputBlock(int input, int block) {
  std::vector<double> samples(LinkChain::blockSamples);
  for (int i = 0; i < LinkChain::blockSamples; ++i) {
    const double at = block * LinkChain::blockSamples + i;
    samples[std::size_t(i)] =
        0.3 + 0.2 * input + 0.5 * ((int(at) * (7 + input)) % 23) / 23.0;
  }
  return samples;
}

// Every block's sum before the treatment, then its output, one after another.
struct Rendered {
  std::vector<double> before;
  std::vector<double> after;
};

// Runs every block through `run`, switching as `changes` say through
// `switchTo` just before the block.
template <typename Run, typename Switch>
void renderBlocks(Rendered& rendered, Run run, Switch switchTo) {
  double before[LinkChain::blockSamples];
  double after[LinkChain::blockSamples];
  for (int block = 0; block < blockCount; ++block) {
    for (const SwitchChange& change : changes)
      if (change.block == block) switchTo(change.mute, change.dcFilter);
    std::vector<std::vector<double>> inputs;
    std::vector<const double*> pointers;
    for (int input = 0; input < inputCount; ++input)
      inputs.push_back(inputBlock(input, block));
    for (const auto& input : inputs) pointers.push_back(input.data());
    const std::int32_t frames = framesOf(block);
    if (!run(pointers.data(), frames, before, after)) return;
    rendered.before.insert(rendered.before.end(), before, before + frames * 2);
    rendered.after.insert(rendered.after.end(), after, after + frames * 2);
  }
}

ChainSettings unswitched() {
  ChainSettings settings;
  settings.inputCount = inputCount;
  return settings;
}

Rendered inThisProcess() {
  static link_abi::LinkHandler* handler = factoryOrAbort(NATIVE_MODULE_PATH)();
  static LinkChain chain;
  static Rendered rendered;
  if (!rendered.after.empty()) return rendered;
  std::string error;
  EXPECT_TRUE(chain.build(handler, unswitched(), error)) << error;
  renderBlocks(
      rendered,
      [](const double* const* inputs, std::int32_t frames, double* before,
         double* after) {
        chain.runBlock(inputs, frames, before, after);
        return true;
      },
      [](bool mute, bool dcFilter) { chain.switchTo(mute, dcFilter); });
  return rendered;
}

Rendered throughEngine(BlockEngine& engine) {
  Rendered rendered;
  std::string error;
  renderBlocks(
      rendered,
      [&](const double* const* inputs, std::int32_t frames, double* before,
          double* after) {
        const bool ran = engine.runBlock(inputs, frames, before, after, error);
        EXPECT_TRUE(ran) << error;
        return ran;
      },
      [&](bool mute, bool dcFilter) { engine.setSwitches(mute, dcFilter); });
  EXPECT_TRUE(engine.finish(error)) << error;
  return rendered;
}

// The samples of the blocks from `first` up to `last` (not included).
std::vector<double> blocksOf(const std::vector<double>& samples, int first, int last) {
  std::size_t start = 0, end = 0;
  for (int block = 0; block < last; ++block) {
    if (block < first) start += std::size_t(framesOf(block)) * 2;
    end += std::size_t(framesOf(block)) * 2;
  }
  return std::vector<double>(samples.begin() + long(start), samples.begin() + long(end));
}

// The comparison is only worth something when the switches did switch.
TEST(HostedEngine, TheInProcessChainIsSwitchedAtTheBlocksGiven) {
  const Rendered reference = inThisProcess();
  ASSERT_EQ(reference.after.size(), blocksOf(reference.after, 0, blockCount).size());
  EXPECT_EQ(blocksOf(reference.before, 0, 6), blocksOf(reference.after, 0, 6));
  EXPECT_NE(blocksOf(reference.before, 6, 13), blocksOf(reference.after, 6, 13));
  EXPECT_EQ(blocksOf(reference.before, 22, 29), blocksOf(reference.after, 22, 29));
  EXPECT_EQ(blocksOf(reference.after, 29, 33),
            std::vector<double>(blocksOf(reference.after, 29, 33).size(), 0.0));
}

void expectSameSamples(const Rendered& rendered) {
  const Rendered reference = inThisProcess();
  // Bit for bit: == on doubles, with no NaN among them.
  EXPECT_TRUE(rendered.before == reference.before);
  EXPECT_TRUE(rendered.after == reference.after);
}

TEST(HostedEngine, NativeChildSwitchesAtTheBlockGiven) {
  std::string error;
  std::unique_ptr<BlockEngine> engine =
      startNativeEngine(NATIVE_MODULE_PATH, unswitched(), error);
  ASSERT_NE(engine, nullptr) << error;
  expectSameSamples(throughEngine(*engine));
}

// A render hands runs of blocks over ahead, two at a time, each run as long
// as the engine takes: every block comes back in its own buffers, in order.
TEST(HostedEngine, RunsHandedOverAheadComeBackAsSingleBlocksDo) {
  ChainSettings settings = unswitched();
  settings.dcFilter = true;
  std::vector<std::vector<double>> inputs;
  std::vector<std::vector<const double*>> pointers(blockCount);
  std::vector<std::vector<double>> answers(
      blockCount, std::vector<double>(2 * LinkChain::blockSamples));
  std::vector<BlockEngine::Block> blocks(blockCount);
  for (int block = 0; block < blockCount; ++block) {
    for (int input = 0; input < inputCount; ++input)
      inputs.push_back(inputBlock(input, block));
    for (int input = 0; input < inputCount; ++input)
      pointers[std::size_t(block)].push_back(
          inputs[inputs.size() - inputCount + input].data());
    double* before = answers[std::size_t(block)].data();
    blocks[std::size_t(block)] = {pointers[std::size_t(block)].data(), framesOf(block),
                                  before, before + LinkChain::blockSamples};
  }
  // One hosting process at a time: linkhost ends whatever is left of a
  // process when it ends one.
  std::string error;
  Rendered expected;
  {
    std::unique_ptr<BlockEngine> single =
        startNativeEngine(NATIVE_MODULE_PATH, settings, error);
    ASSERT_NE(single, nullptr) << error;
    double before[LinkChain::blockSamples];
    double after[LinkChain::blockSamples];
    for (const BlockEngine::Block& block : blocks) {
      ASSERT_TRUE(single->runBlock(block.inputs, block.frames, before, after, error))
          << error;
      expected.before.insert(expected.before.end(), before, before + block.frames * 2);
      expected.after.insert(expected.after.end(), after, after + block.frames * 2);
    }
    ASSERT_TRUE(single->finish(error)) << error;
  }
  std::unique_ptr<BlockEngine> ahead =
      startNativeEngine(NATIVE_MODULE_PATH, settings, error);
  ASSERT_NE(ahead, nullptr) << error;
  const std::size_t runLength = ahead->blocksAtOnce();
  ASSERT_GT(runLength, 1u);
  Rendered rendered;
  std::size_t collected = 0;
  const auto collect = [&] {
    ASSERT_TRUE(ahead->collectBlocks(error)) << error;
    for (std::size_t i = 0; i < runLength && collected < blocks.size();
         ++i, ++collected) {
      const BlockEngine::Block& block = blocks[collected];
      rendered.before.insert(rendered.before.end(), block.before,
                             block.before + block.frames * 2);
      rendered.after.insert(rendered.after.end(), block.after,
                            block.after + block.frames * 2);
    }
  };
  for (std::size_t first = 0; first < blocks.size(); first += runLength) {
    const std::size_t count = std::min(runLength, blocks.size() - first);
    ASSERT_TRUE(ahead->submitBlocks(&blocks[first], count, error)) << error;
    if (first > 0) collect();
  }
  collect();
  EXPECT_TRUE(ahead->finish(error)) << error;
  EXPECT_TRUE(rendered.before == expected.before);
  EXPECT_TRUE(rendered.after == expected.after);
}

// A block of no frames would end the process's render: it is refused, and
// the render goes on.
TEST(HostedEngine, ABlockOfNoFramesOrTooManyIsRefused) {
  std::string error;
  std::unique_ptr<BlockEngine> engine =
      startNativeEngine(NATIVE_MODULE_PATH, unswitched(), error);
  ASSERT_NE(engine, nullptr) << error;
  const std::vector<double> input = inputBlock(0, 0);
  const double* inputs[inputCount] = {input.data(), input.data()};
  double before[LinkChain::blockSamples];
  double after[LinkChain::blockSamples];
  for (const std::int32_t frames : {0, -1, LinkChain::maxFrames + 1}) {
    EXPECT_FALSE(engine->runBlock(inputs, frames, before, after, error));
    EXPECT_EQ(error, "a block of " + std::to_string(frames) + " frames is not a block");
  }
  EXPECT_TRUE(engine->runBlock(inputs, 1, before, after, error)) << error;
  EXPECT_TRUE(engine->finish(error)) << error;
}

TEST(HostedEngine, WineHelperSwitchesAtTheBlockGiven) {
  const std::string dll = std::string(WIN32_BUILD_DIR) + "/zelm_audio_link.dll";
  if (access(dll.c_str(), R_OK) != 0 || std::getenv("WINEPREFIX") == nullptr)
    GTEST_SKIP() << "no " << dll << " or no WINEPREFIX of the tests' own";
  std::string error;
  std::unique_ptr<BlockEngine> engine = startWineEngine(dll, "", unswitched(), error);
  ASSERT_NE(engine, nullptr) << error;
  expectSameSamples(throughEngine(*engine));
}

}  // namespace
