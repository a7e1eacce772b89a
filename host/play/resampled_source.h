// An input at another rate than the sound server's, converted to the
// server's with libsoxr as it is read: by the reader thread, never in the
// callback.
#ifndef ZELM_HOST_PLAY_RESAMPLED_SOURCE_H
#define ZELM_HOST_PLAY_RESAMPLED_SOURCE_H

#include <memory>
#include <string>
#include <vector>

#include "host/render/block_source.h"

class ResampledSource : public BlockSource {
 public:
  ResampledSource(std::unique_ptr<BlockSource> original, int sampleRate);
  ResampledSource(const ResampledSource&) = delete;
  ResampledSource& operator=(const ResampledSource&) = delete;
  ~ResampledSource() override;

  // False, with libsoxr's reason, when it cannot convert between the rates.
  bool start(std::string& error);

  bool read(double* stereo, std::int32_t frames, std::int32_t& delivered,
            std::string& error) override;
  int sampleRate() const override { return rate; }
  std::int64_t frameCount() const override;
  std::string name() const override { return original->name(); }
  std::string description() const override;
  SourceFacts facts() const override;
  int encoding() const override { return original->encoding(); }

 private:
  // More converted frames into `converted`; false on a read error.
  bool convertMore(std::string& error);

  std::unique_ptr<BlockSource> original;
  int rate;
  void* resampler = nullptr;  // soxr_t
  std::vector<double> input;  // the original's frames not yet taken
  std::size_t inputTaken = 0;
  std::size_t inputFrames = 0;
  bool originalEnded = false;
  bool flushed = false;
  std::vector<double> converted;  // frames converted, not yet read
  std::size_t convertedRead = 0;
};

#endif
