// Where an upstream link's samples come from: a sound file or the built-in
// demo. Every source delivers stereo frames at its own sample rate.
#ifndef ZELM_HOST_RENDER_BLOCK_SOURCE_H
#define ZELM_HOST_RENDER_BLOCK_SOURCE_H

#include <cstdint>
#include <string>

// The highest sample rate in common use, the most the options that name a
// rate take.
constexpr int highestRateInCommonUse = 768000;

class BlockSource {
 public:
  virtual ~BlockSource() = default;
  // Fills `frames` interleaved stereo frames: `delivered` of them from the
  // source, silence after its end. False, with a reason, on a read error.
  virtual bool read(double* stereo, std::int32_t frames, std::int32_t& delivered,
                    std::string& error) = 0;
  virtual int sampleRate() const = 0;
  // The source's length in frames, as far as it is known beforehand.
  virtual std::int64_t frameCount() const = 0;
  virtual std::string name() const = 0;
  // One line for the summary: what the source is.
  virtual std::string description() const = 0;
  // libsndfile's subtype of the samples as they come (SF_FORMAT_PCM_24...),
  // 0 for a source that has none.
  virtual int encoding() const { return 0; }
};

#endif
