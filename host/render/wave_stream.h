// WAV, RF64 and AIFF written front to back, for an output that cannot seek.
#ifndef ZELM_HOST_RENDER_WAVE_STREAM_H
#define ZELM_HOST_RENDER_WAVE_STREAM_H

#include <cstdint>
#include <string>
#include <vector>

// libsndfile completes these headers by seeking back at the end, which a
// pipe cannot do. This writes the header first, with the sizes of the
// length it is promised, or with the largest sizes the header holds when
// the length is not known: a reader takes the stream's end for the sound's
// end then. The samples are stereo and take the bytes libsndfile gives them
// in a file of the same type, so that both read back as the same values.
class WaveStream {
 public:
  enum class Container { wav, rf64, aiff };

  // `subtype` is libsndfile's SF_FORMAT_PCM_16, _24, _32, _FLOAT or
  // _DOUBLE (AIFF's float ones as AIFF-C); `frames` is -1 when unknown.
  // Writes the header. The descriptor stays the caller's.
  bool open(int descriptor, Container container, int subtype, int sampleRate,
            std::int64_t frames, std::string& error);
  // Integer PCM as PcmQuantiser gives it, for the integer subtypes.
  bool write(const std::int32_t* values, std::int32_t frames, std::string& error);
  // The chain's samples, for the float subtypes.
  bool write(const double* stereo, std::int32_t frames, std::string& error);
  // Silence up to the promised length, should the sound have ended short.
  bool finish(std::string& error);
  bool sizesAreLargest() const { return promisedFrames < 0; }

  // Where the bytes go.
  struct Output {
    int descriptor = -1;
    int failure = 0;  // errno of the first failed write
  };

 private:
  bool send(std::string& error);
  bool admit(std::int32_t frames, std::string& error);
  void putSample(std::uint64_t bits);

  Output output;
  int bytesPerSample = 0;
  bool bigEndian = false;
  std::int64_t promisedFrames = -1;
  std::int64_t writtenFrames = 0;
  std::vector<unsigned char> bytes;  // what the next send writes
};

#endif
