// Where an upstream link's samples come from: a sound file or the built-in
// demo. Every source delivers stereo frames at its own sample rate.
#ifndef ZELM_HOST_RENDER_BLOCK_SOURCE_H
#define ZELM_HOST_RENDER_BLOCK_SOURCE_H

#include <cstdint>
#include <optional>
#include <string>

// The highest sample rate in common use, the most the options that name a
// rate take.
constexpr int highestRateInCommonUse = 768000;

// What a source is, as values for a program to read.
struct SourceFacts {
  std::string name;          // the file's name as given, or the demo tone's
  std::string type;          // as --type names it ("wav", "flac"...); "tone"
  std::string sampleFormat;  // as --sample-format names it; empty for a tone
  int channels = 2;
  int sampleRate = 0;
  std::int64_t frames = -1;  // -1 when the source does not say
  struct Tone {
    double frequencyHz = 0;
    double leftLevel = 0;
    double rightLevel = 0;
    double dcOffset = 0;
  };
  std::optional<Tone> tone;  // only for a demo tone
};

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
  virtual SourceFacts facts() const = 0;
  // libsndfile's subtype of the samples as they come (SF_FORMAT_PCM_24...),
  // 0 for a source that has none.
  virtual int encoding() const { return 0; }
};

#endif
