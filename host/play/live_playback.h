// What the sound server's process callback does each period, apart from
// the server itself, so that a test can run it under the real-time traps:
// the next frames of the chain's output, the switches a user or a script
// made since the last block, the level meters, the recording's copy. Nothing
// here allocates, locks, sleeps or makes a system call once it is built.
#ifndef ZELM_HOST_PLAY_LIVE_PLAYBACK_H
#define ZELM_HOST_PLAY_LIVE_PLAYBACK_H

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "host/hosting/link_chain.h"
#include "host/play/frame_ring.h"

// Where the played frames come from: the chain run in the callback itself,
// or blocks a producer thread has already run through it.
class PlaySource {
 public:
  virtual ~PlaySource() = default;
  // Writes up to `frames` (at most LinkChain::maxFrames) interleaved stereo
  // frames of the chain's output to `after` and returns how many. Fewer
  // than `frames` are the end of the sound when `ended` is set on return;
  // otherwise nothing was ready (an underrun) and nothing was taken.
  virtual std::int32_t next(std::int32_t frames, double* after, bool& ended) = 0;
  // Mute and the DC filter from the next block on.
  virtual void setSwitches(bool mute, bool dcFilter) = 0;
};

// The chain run in the callback, on input frames a reader thread pushes into
// `input`: a frame is each input's two samples in turn. `inputEnded` is set
// by that thread once the last frame is in.
class ChainPlaySource : public PlaySource {
 public:
  ChainPlaySource(LinkChain& chain, FrameRing<double>& input,
                  const std::atomic<bool>& inputEnded, std::int32_t inputCount);
  std::int32_t next(std::int32_t frames, double* after, bool& ended) override;
  void setSwitches(bool mute, bool dcFilter) override { chain.switchTo(mute, dcFilter); }

 private:
  LinkChain& chain;
  FrameRing<double>& input;
  const std::atomic<bool>& inputEnded;
  std::vector<double> pulled;
  std::vector<std::vector<double>> blocks;
  std::vector<const double*> blockPointers;
  std::vector<double> before;
};

// A key of the live switches: m, f, space (pause).
struct ScriptEvent {
  std::int64_t frame = 0;  // in the time handed to the server
  char key = 0;            // 'm', 'f', ' ' or 'q'
};

class LivePlayback {
 public:
  // `record`, when given, receives a copy of every frame of sound handed
  // to the server (two floats a frame); `script`'s keys, in the order of
  // their frames, act at the first block that starts at or after their
  // frame. The switches start as the chain was built.
  LivePlayback(PlaySource& source, FrameRing<float>* record,
               std::vector<ScriptEvent> script, bool mute, bool dcFilter);

  // The callback's work for one period of `frames` frames (any count), two
  // channels of the server's floats. Real-time safe.
  void process(float* left, float* right, std::uint32_t frames);

  // From the user-interface thread: m, f or space, acting at the next block.
  void press(char key);

  struct State {
    std::int64_t framesHanded = 0;  // silence of pauses and underruns too
    std::int64_t framesPlayed = 0;  // of the sound
    std::int64_t underruns = 0;
    std::int64_t recordingLost = 0;  // frames the recording had no room for
    std::int64_t worstCallbackNanoseconds = 0;
    std::int64_t callbacks = 0;
    bool ended = false;  // the sound has ended, or a script's q came
    bool quit = false;   // a script's q came
    bool paused = false;
    bool mute = false;
    bool dcFilter = false;
  };
  State state() const;
  // The peak of each channel (absolute, full scale 1) since the last call.
  void takePeaks(float& left, float& right);

 private:
  void runScript();
  void playBlock(float* left, float* right, std::int32_t frames);
  void keepPeaks(float left, float right);

  PlaySource& source;
  FrameRing<float>* record;
  std::vector<ScriptEvent> script;
  std::size_t nextEvent = 0;
  std::vector<double> after;
  std::vector<float> recorded;
  // The switches as asked (bits below) and as the source has them.
  static constexpr unsigned muteBit = 1, dcFilterBit = 2, pauseBit = 4;
  std::atomic<unsigned> wanted{0};
  unsigned applied = 0;
  std::atomic<std::int64_t> framesHanded{0};
  std::atomic<std::int64_t> framesPlayed{0};
  std::atomic<std::int64_t> underruns{0};
  std::atomic<std::int64_t> recordingLost{0};
  std::atomic<std::int64_t> worstNanoseconds{0};
  std::atomic<std::int64_t> callbacks{0};
  std::atomic<bool> ended{false};
  std::atomic<bool> quit{false};
  std::atomic<float> peakLeft{0};
  std::atomic<float> peakRight{0};
};

#endif
