// A module hosted in another process (a DLL through the Windows helper under
// Wine) played live: the callback may not wait on that process, so a
// producer thread runs the engine a bounded number of periods ahead of it,
// into a lock-free ring of processed frames the callback pulls from. The
// switches the callback hands on reach the engine (setSwitches) before the
// next block the producer runs, which is heard that many periods later:
// the added latency.
#ifndef ZELM_HOST_PLAY_ENGINE_FEED_H
#define ZELM_HOST_PLAY_ENGINE_FEED_H

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "host/hosting/block_engine.h"
#include "host/play/frame_ring.h"
#include "host/play/live_playback.h"
#include "host/render/block_source.h"

class EngineFeed : public PlaySource {
 public:
  // Runs `engine` on `sources` (all read by the producer), `aheadFrames`
  // frames at most ahead of the callback, which takes `periodFrames` a call.
  EngineFeed(BlockEngine& engine, std::vector<std::unique_ptr<BlockSource>>& sources,
             std::size_t aheadFrames, std::size_t periodFrames, bool mute, bool dcFilter);
  ~EngineFeed() override;

  // Fills the ring before the play starts, then keeps it full from a thread
  // of its own.
  void start();
  // Stops the producer; afterwards the engine is the caller's again.
  void stop();

  std::int32_t next(std::int32_t frames, double* after, bool& ended) override;
  void setSwitches(bool mute, bool dcFilter) override;

  // The producer has run the sound's last block.
  bool producedAll() const { return ended.load(); }
  bool failed() const { return failure.load(); }
  const std::string& failureText() const { return error; }
  std::size_t aheadFrames() const { return ring.capacityFrames(); }

 private:
  // One block from the sources through the engine into the ring; false when
  // the sound or the engine has ended.
  bool produceBlock();
  void produce();

  BlockEngine& engine;
  std::vector<std::unique_ptr<BlockSource>>& sources;
  FrameRing<double> ring;
  // The room in the ring at which the producer runs its next block.
  std::size_t refillFrames;
  std::vector<std::vector<double>> blocks;
  std::vector<const double*> blockPointers;
  std::vector<double> before;
  std::vector<double> after;
  // The switches the callback asked for (bit 1 mute, bit 2 DC filter), and
  // as the engine has them.
  std::atomic<unsigned> wanted{0};
  unsigned applied = 0;
  std::atomic<bool> ended{false};
  std::atomic<bool> stopping{false};
  std::atomic<bool> failure{false};
  std::string error;
  std::thread thread;
};

#endif
