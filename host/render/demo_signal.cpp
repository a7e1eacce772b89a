/*
 * Synthesises the built-in demo's two sine sources as they are read, with no file behind them.
 * demoSources builds both at one rate; read() then computes its frames from the source's own
 * running position, so successive calls continue the wave where the last one stopped and the block
 * size makes no difference to the samples. Nothing rewinds a source: once its length is used up it
 * yields silence.
 */
#include "host/render/demo_signal.h"

#include <cmath>
#include <cstdio>

namespace {

class ToneSource : public BlockSource {
 public:
  ToneSource(const char* label, int rate, double frequency, double leftLevel,
             double rightLevel, double offset)
      : label(label),
        rate(rate),
        frequency(frequency),
        leftLevel(leftLevel),
        rightLevel(rightLevel),
        offset(offset) {}

  bool read(double* stereo, std::int32_t frames, std::int32_t& delivered,
            std::string&) override {
    delivered = 0;
    for (std::int32_t frame = 0; frame < frames; ++frame) {
      // Past the end the loop goes on, writing zeros without counting them: at 44100 Hz the length
      // is 88200 frames, so a read of 512 from position 88000 delivers 200 frames and then 312 of
      // silence.
      if (position >= frameCount()) {
        stereo[2 * frame] = stereo[2 * frame + 1] = 0.0;
        continue;
      }
      // Worked out from the absolute position, not by adding a step per frame, so that rounding
      // errors do not pile up.
      const double phase = 2.0 * M_PI * frequency * double(position) / rate;
      const double wave = std::sin(phase);
      stereo[2 * frame] = offset + leftLevel * wave;
      stereo[2 * frame + 1] = offset + rightLevel * wave;
      ++position;
      ++delivered;
    }
    return true;
  }
  int sampleRate() const override { return rate; }
  std::int64_t frameCount() const override { return std::int64_t(demoSeconds * rate); }
  std::string name() const override { return label; }
  std::string description() const override {
    char text[160];
    std::snprintf(
        text, sizeof text,
        "%s: %g Hz tone, level %g left, %g right, DC offset %+g (%d Hz, %.3f s)", label,
        frequency, leftLevel, rightLevel, offset, rate, demoSeconds);
    return text;
  }
  SourceFacts facts() const override {
    SourceFacts facts;
    facts.name = label;
    facts.type = "tone";
    facts.sampleRate = rate;
    facts.frames = frameCount();
    facts.tone = SourceFacts::Tone{frequency, leftLevel, rightLevel, offset};
    return facts;
  }

 private:
  // Not copied: the text must outlive the source, as the string literals from demoSources do.
  const char* label;
  int rate;
  double frequency;
  double leftLevel;
  double rightLevel;
  double offset;
  std::int64_t position = 0;
};

}  // namespace

std::vector<std::unique_ptr<BlockSource>> demoSources(int sampleRate) {
  std::vector<std::unique_ptr<BlockSource>> sources;
  sources.push_back(
      std::make_unique<ToneSource>("demo tone", sampleRate, 200.0, 0.4, 0.4, 0.3));
  sources.push_back(std::make_unique<ToneSource>("demo second source", sampleRate, 300.0,
                                                 0.1, 0.2, 0.0));
  return sources;
}
