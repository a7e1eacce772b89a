/*
 * Runs the engine ahead of the audio callback and hands over the processed frames through a ring.
 * start fills the ring on the caller's thread, then a producer thread takes over; next and
 * setSwitches are the callback's side and touch only the ring and atomics. The end of the sound
 * and a failure are flags that the producer sets last, after the frames or the error text they
 * refer to.
 */
#include "host/play/engine_feed.h"

#include <algorithm>
#include <chrono>

#include "host/hosting/link_chain.h"

namespace {
constexpr unsigned muteBit = 1, dcFilterBit = 2;
}

EngineFeed::EngineFeed(BlockEngine& engine,
                       std::vector<std::unique_ptr<BlockSource>>& sources,
                       std::size_t aheadFrames, std::size_t periodFrames, bool mute,
                       bool dcFilter)
    : engine(engine),
      sources(sources),
      ring(aheadFrames, 2),
      refillFrames(std::min<std::size_t>(
          {aheadFrames, periodFrames, std::size_t(LinkChain::maxFrames)})),
      blocks(sources.size(), std::vector<double>(LinkChain::blockSamples)),
      before(LinkChain::blockSamples),
      after(LinkChain::blockSamples) {
  for (const auto& block : blocks) blockPointers.push_back(block.data());
  // The engine is taken to have these switches already, so setSwitches is not called until they
  // change.
  applied = (mute ? muteBit : 0) | (dcFilter ? dcFilterBit : 0);
  wanted.store(applied);
}

EngineFeed::~EngineFeed() { stop(); }

// Needs room for at least one frame, since a read that delivers nothing counts as the end. Only
// the callback changes the room meanwhile, and it only adds to it, so the push below always fits
// whole.
bool EngineFeed::produceBlock() {
  // A block as long as the room the ring has, up to a whole one.
  const auto frames = std::int32_t(
      std::min<std::size_t>(ring.writable(), std::size_t(LinkChain::maxFrames)));
  std::int32_t longest = 0;
  for (std::size_t i = 0; i < sources.size(); ++i) {
    std::int32_t delivered = 0;
    if (!sources[i]->read(blocks[i].data(), frames, delivered, error)) {
      failure.store(true);
      return false;
    }
    longest = std::max(longest, delivered);
  }
  if (longest == 0) {
    ended.store(true);
    return false;
  }
  // Only the latest wish counts: switches flipped twice between two blocks reach the engine once
  // or not at all.
  const unsigned switches = wanted.load();
  if (switches != applied) {
    engine.setSwitches((switches & muteBit) != 0, (switches & dcFilterBit) != 0);
    applied = switches;
  }
  if (!engine.runBlock(blockPointers.data(), longest, before.data(), after.data(),
                       error)) {
    failure.store(true);
    return false;
  }
  ring.push(after.data(), std::size_t(longest));
  // Every source has ended within the block: nothing more will come.
  if (longest < frames) {
    ended.store(true);
    return false;
  }
  return true;
}

void EngineFeed::produce() {
  while (!stopping.load() && !ended.load() && !failure.load()) {
    // A block as soon as the callback has taken a period (or a whole block,
    // when periods are longer), so that the ring stays its depth ahead.
    if (ring.writable() >= refillFrames) {
      if (!produceBlock()) return;
    } else {
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
  }
}

void EngineFeed::start() {
  while (ring.writable() > 0 && produceBlock()) {
  }
  // A short sound may already be complete in the ring, and then no thread is needed.
  if (!ended.load() && !failure.load()) thread = std::thread([this] { produce(); });
}

void EngineFeed::stop() {
  stopping.store(true);
  if (thread.joinable()) thread.join();
}

std::int32_t EngineFeed::next(std::int32_t frames, double* out, bool& soundEnded) {
  // Read before the ring's fill level: once the end is seen, the last frames are in the ring as
  // well.
  soundEnded = ended.load(std::memory_order_acquire);
  if (!soundEnded && ring.readable() < std::size_t(frames)) return 0;
  const auto count = std::int32_t(ring.pull(out, std::size_t(frames)));
  // With 100 frames left and 64 asked for, the first call returns 64 and no end, the next 36 and
  // the end.
  soundEnded = soundEnded && count < frames;
  return count;
}

void EngineFeed::setSwitches(bool mute, bool dcFilter) {
  wanted.store((mute ? muteBit : 0) | (dcFilter ? dcFilterBit : 0));
}
