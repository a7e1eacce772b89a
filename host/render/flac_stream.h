// A FLAC stream written front to back, for an output that cannot seek.
#ifndef ZELM_HOST_RENDER_FLAC_STREAM_H
#define ZELM_HOST_RENDER_FLAC_STREAM_H

#include <FLAC/stream_encoder.h>

#include <cstdint>
#include <string>

// libsndfile's FLAC encoder goes back at the end to complete STREAMINFO
// and, on a pipe, appends those bytes to the stream instead. This one
// leaves the total length and the MD5 unset, as a stream may, and is
// otherwise what libsndfile writes to a file: the same encoder settings, so
// both decode to the same values.
class FlacStream {
 public:
  FlacStream() = default;
  FlacStream(const FlacStream&) = delete;
  FlacStream& operator=(const FlacStream&) = delete;
  ~FlacStream();

  // `bitsPerSample` is 16 or 24. The descriptor stays the caller's.
  bool open(int descriptor, int sampleRate, int bitsPerSample, std::string& error);
  // Stereo integer PCM as PcmQuantiser gives it.
  bool write(const std::int32_t* values, std::int32_t frames, std::string& error);
  // Writes what the encoder still holds.
  bool finish(std::string& error);

  // Where the encoder's bytes go.
  struct Output {
    int descriptor = -1;
    int failure = 0;  // errno of the first failed write
  };

 private:
  std::string failureText() const;

  FLAC__StreamEncoder* encoder = nullptr;
  int bits = 0;
  Output output;
};

#endif
