// The type a render's output file takes from its name and length.
#include "host/render/audio_files.h"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <cstdint>
#include <string>

namespace {

// Plain WAV holds its sizes in 32 bits, so the container depends on the expected size of the data,
// not on the name alone.
TEST(OutputFormats, WavBecomesRf64OnlyWhenItWouldOrMayPassFourGiB) {
  // 345.6 million frames: as stereo doubles, 16 bytes a frame, about 5.5 GB and so past 4 GiB.
  const std::int64_t twoHours = 2 * 3600 * 48000;
  struct Case {
    std::string path;
    std::string sampleFormat;
    std::int64_t frames;
    int code;  // 0 when refused
  };
  // An empty sample format takes the container's default: doubles for WAV, RF64 and W64, 24 bits
  // for FLAC. A length of -1 is treated as one that may grow too large.
  const Case cases[] = {
      {"short.wav", "", 48000, SF_FORMAT_WAV | SF_FORMAT_DOUBLE},
      {"long.wav", "", twoHours, SF_FORMAT_RF64 | SF_FORMAT_DOUBLE},
      {"unknown.wav", "", -1, SF_FORMAT_RF64 | SF_FORMAT_DOUBLE},
      // 16-bit stereo: 1.4 GB, plain WAV still.
      {"long.wav", "pcm16", twoHours, SF_FORMAT_WAV | SF_FORMAT_PCM_16},
      {"long.w64", "", twoHours, SF_FORMAT_W64 | SF_FORMAT_DOUBLE},
      {"long.flac", "", twoHours, SF_FORMAT_FLAC | SF_FORMAT_PCM_24},
      {"long.aiff", "", twoHours, 0},
      {"long.au", "double", twoHours, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " " + c.sampleFormat);
    OutputFormat format;
    std::string error;
    const bool chosen =
        chooseOutputFormat(c.path, "", c.sampleFormat, 0, 48000, c.frames, format, error);
    EXPECT_EQ(chosen, c.code != 0) << error;
    // The format is compared only when one was chosen.
    if (chosen) {
      EXPECT_EQ(format.code, c.code);
    }
  }
}

}  // namespace
