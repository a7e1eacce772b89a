/*
 * Fills each period of the server's audio from a PlaySource and keeps the counts, peaks and
 * switches that other threads read or change. process cuts the period into blocks; for each,
 * playBlock runs the script keys now due, hands changed switches to the source, asks it for
 * frames, and copies them to the outputs and the recording ring. press, takePeaks and state meet
 * the callback only through atomics, while the script position, applied and the buffers belong to
 * the callback alone.
 */
#include "host/play/live_playback.h"

#include <algorithm>
#include <chrono>
#include <cmath>

ChainPlaySource::ChainPlaySource(LinkChain& chain, FrameRing<double>& input,
                                 const std::atomic<bool>& inputEnded,
                                 std::int32_t inputCount)
    : chain(chain),
      input(input),
      inputEnded(inputEnded),
      pulled(std::size_t(LinkChain::maxFrames) * input.frameWidth()),
      blocks(std::size_t(inputCount), std::vector<double>(LinkChain::blockSamples)),
      before(LinkChain::blockSamples) {
  for (const auto& block : blocks) blockPointers.push_back(block.data());
}

std::int32_t ChainPlaySource::next(std::int32_t frames, double* after, bool& ended) {
  // Read before the count: the reader sets it after its last push.
  ended = inputEnded.load(std::memory_order_acquire);
  if (!ended && input.readable() < std::size_t(frames)) return 0;
  const auto count =
      static_cast<std::int32_t>(input.pull(pulled.data(), std::size_t(frames)));
  // The end is told only with a short block: with 256 frames left and 256 asked for, this call
  // returns 256 with ended false, and the next returns 0 with ended true.
  ended = ended && count < frames;
  if (count == 0) return 0;
  const std::size_t width = input.frameWidth();
  for (std::size_t i = 0; i < blocks.size(); ++i)
    for (std::int32_t frame = 0; frame < count; ++frame) {
      // With two inputs the width is 4, so input 1 finds its samples at offsets 2 and 3 of each
      // frame.
      blocks[i][2 * frame] = pulled[frame * width + 2 * i];
      blocks[i][2 * frame + 1] = pulled[frame * width + 2 * i + 1];
    }
  chain.runBlock(blockPointers.data(), count, before.data(), after);
  return count;
}

LivePlayback::LivePlayback(PlaySource& source, FrameRing<float>* record,
                           std::vector<ScriptEvent> script, bool mute, bool dcFilter)
    : source(source),
      record(record),
      script(std::move(script)),
      after(LinkChain::blockSamples),
      recorded(LinkChain::blockSamples) {
  // The source is expected to have these switches already, so applied starts equal to wanted and
  // setSwitches is called only after a key changes them.
  applied = (mute ? muteBit : 0) | (dcFilter ? dcFilterBit : 0);
  wanted.store(applied);
  std::stable_sort(
      this->script.begin(), this->script.end(),
      [](const ScriptEvent& a, const ScriptEvent& b) { return a.frame < b.frame; });
}

void LivePlayback::press(char key) {
  // A press flips its bit, so two presses of one key between blocks cancel out.
  if (key == 'm') wanted.fetch_xor(muteBit);
  if (key == 'f') wanted.fetch_xor(dcFilterBit);
  if (key == ' ') wanted.fetch_xor(pauseBit);
}

void LivePlayback::runScript() {
  const std::int64_t now = framesHanded.load(std::memory_order_relaxed);
  for (; nextEvent < script.size() && script[nextEvent].frame <= now; ++nextEvent) {
    if (script[nextEvent].key == 'q') {
      // quit is set before ended, and state reads ended before quit, so a reader that sees this
      // end also sees its cause.
      quit.store(true);
      ended.store(true);
    }
    press(script[nextEvent].key);
  }
}

void LivePlayback::process(float* left, float* right, std::uint32_t frames) {
  const auto start = std::chrono::steady_clock::now();
  std::uint32_t done = 0;
  while (done < frames) {
    const auto block = static_cast<std::int32_t>(
        std::min<std::uint32_t>(frames - done, LinkChain::maxFrames));
    playBlock(left + done, right + done, block);
    done += std::uint32_t(block);
  }
  const std::int64_t took = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                std::chrono::steady_clock::now() - start)
                                .count();
  if (took > worstNanoseconds.load(std::memory_order_relaxed))
    worstNanoseconds.store(took, std::memory_order_relaxed);
  callbacks.fetch_add(1, std::memory_order_relaxed);
}

void LivePlayback::playBlock(float* left, float* right, std::int32_t frames) {
  runScript();
  std::int32_t sound = 0;  // frames of the chain's output
  bool silent = true;      // the block goes out as silence, recorded as such
  const unsigned switches = wanted.load();
  // Switches flipped during a pause wait in wanted and reach the source with the first block after
  // it.
  if (!ended.load(std::memory_order_relaxed) && (switches & pauseBit) == 0) {
    const unsigned treatment = switches & (muteBit | dcFilterBit);
    if (treatment != applied) {
      source.setSwitches((treatment & muteBit) != 0, (treatment & dcFilterBit) != 0);
      applied = treatment;
    }
    bool soundEnded = false;
    sound = source.next(frames, after.data(), soundEnded);
    if (soundEnded)
      ended.store(true);
    else if (sound < frames)
      underruns.fetch_add(1, std::memory_order_relaxed);
    silent = sound < frames && !soundEnded;
  } else if (ended.load(std::memory_order_relaxed)) {
    silent = false;  // after the end nothing more is recorded
  }
  float peakL = 0, peakR = 0;
  for (std::int32_t frame = 0; frame < sound; ++frame) {
    left[frame] = static_cast<float>(after[2 * frame]);
    right[frame] = static_cast<float>(after[2 * frame + 1]);
    peakL = std::max(peakL, std::fabs(left[frame]));
    peakR = std::max(peakR, std::fabs(right[frame]));
    recorded[2 * frame] = left[frame];
    recorded[2 * frame + 1] = right[frame];
  }
  std::fill(left + sound, left + frames, 0.0f);
  std::fill(right + sound, right + frames, 0.0f);
  keepPeaks(peakL, peakR);
  const std::int32_t kept = silent ? frames : sound;
  // A pause or an underrun goes into the recording as zeros, so the recording keeps the timing of
  // what was heard.
  if (silent) std::fill(recorded.begin(), recorded.begin() + 2 * frames, 0.0f);
  if (record != nullptr && kept > 0) {
    // push may take fewer frames than offered: of 256 with room for 200, 56 count as lost.
    const std::size_t taken = record->push(recorded.data(), std::size_t(kept));
    recordingLost.fetch_add(kept - std::int64_t(taken), std::memory_order_relaxed);
  }
  framesPlayed.fetch_add(silent ? 0 : sound, std::memory_order_relaxed);
  // Advanced last, because runScript reads it as the start time of the next block.
  framesHanded.fetch_add(frames, std::memory_order_relaxed);
}

void LivePlayback::keepPeaks(float left, float right) {
  if (left > peakLeft.load(std::memory_order_relaxed)) peakLeft.store(left);
  if (right > peakRight.load(std::memory_order_relaxed)) peakRight.store(right);
}

void LivePlayback::takePeaks(float& left, float& right) {
  // exchange reads and clears in one step, so a peak the callback stores in between cannot be
  // lost.
  left = peakLeft.exchange(0);
  right = peakRight.exchange(0);
}

LivePlayback::State LivePlayback::state() const {
  State now;
  now.framesHanded = framesHanded.load();
  now.framesPlayed = framesPlayed.load();
  now.underruns = underruns.load();
  now.recordingLost = recordingLost.load();
  now.worstCallbackNanoseconds = worstNanoseconds.load();
  now.callbacks = callbacks.load();
  now.ended = ended.load();
  now.quit = quit.load();
  const unsigned switches = wanted.load();
  now.paused = (switches & pauseBit) != 0;
  now.mute = (switches & muteBit) != 0;
  now.dcFilter = (switches & dcFilterBit) != 0;
  return now;
}
