// The headers a WAV, RF64 or AIFF stream starts with, read back by
// libsndfile from what the stream wrote.
#include "host/render/wave_stream.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sndfile.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

// A pattern for mkstemp in the system's folder for temporary files.
std::string temporaryName() {
  return (std::filesystem::temp_directory_path() / "wave-stream-XXXXXX").string();
}

struct Written {
  // Zero-filled because libsndfile asks for a format of 0 when it opens a file to read. If the
  // open fails, the zeros and the empty samples stay, and the tests' comparisons fail on them.
  SF_INFO info{};
  std::vector<int> samples;  // at the top of an int32, as libsndfile reads them
};

// The stream's bytes, written to a temporary file, as libsndfile reads them.
Written streamed(WaveStream::Container container, int subtype, std::int64_t promised,
                 const std::vector<std::int32_t>& values) {
  std::string name = temporaryName();
  // mkstemp fills in the X's in place, so from here on `name` is the real path, which sf_open and
  // unlink need.
  const int descriptor = mkstemp(name.data());
  // EXPECT rather than ASSERT, since gtest's fatal assertions need a function that returns void.
  // The helper therefore runs on after a failure, and the file has to be tested for null below.
  EXPECT_GE(descriptor, 0);
  WaveStream stream;
  std::string error;
  EXPECT_TRUE(stream.open(descriptor, container, subtype, 44100, promised, error))
      << error;
  // The values are interleaved stereo and the stream counts frames: four values are two frames.
  EXPECT_TRUE(stream.write(values.data(), std::int32_t(values.size() / 2), error))
      << error;
  // Only here is it known that no more sound follows, so a stream short of its promise can be
  // filled up. It has to happen before the descriptor is closed.
  EXPECT_TRUE(stream.finish(error)) << error;
  close(descriptor);
  Written written;
  SNDFILE* file = sf_open(name.c_str(), SFM_READ, &written.info);
  EXPECT_NE(file, nullptr) << sf_strerror(nullptr);
  if (file != nullptr) {
    written.samples.resize(std::size_t(written.info.frames) * 2);
    sf_readf_int(file, written.samples.data(), written.info.frames);
    sf_close(file);
  }
  unlink(name.c_str());
  return written;
}

TEST(WaveStream, AnRf64HeaderCarriesItsSizesInItsDs64Chunk) {
  const std::vector<std::int32_t> values = {1, -1, 8388607, -8388608, 12345, -54321};
  const Written written =
      streamed(WaveStream::Container::rf64, SF_FORMAT_PCM_24, 3, values);
  EXPECT_EQ(written.info.format, SF_FORMAT_RF64 | SF_FORMAT_PCM_24);
  EXPECT_EQ(written.info.frames, 3);
  std::vector<int> expected;
  // A 24-bit sample fills the top three bytes of the int, so -1 comes back as -256. The shift is
  // done unsigned to keep it well defined for negative values.
  for (const std::int32_t value : values)
    expected.push_back(int(std::uint32_t(value) << 8));
  EXPECT_EQ(written.samples, expected);
}

TEST(WaveStream, ASoundThatEndsShortOfItsPromiseIsPaddedWithSilence) {
  for (const auto container : {WaveStream::Container::wav, WaveStream::Container::aiff}) {
    SCOPED_TRACE(container == WaveStream::Container::wav ? "wav" : "aiff");
    // Four frames promised and two written: the last four of the eight samples expected are the
    // padding.
    const Written written =
        streamed(container, SF_FORMAT_PCM_16, 4, {100, -100, 32767, -32768});
    EXPECT_EQ(written.info.frames, 4);
    EXPECT_EQ(written.samples, (std::vector<int>{100 << 16, -100 * 65536, 32767 << 16,
                                                 -32768 * 65536, 0, 0, 0, 0}));
  }
}

TEST(WaveStream, ASoundLongerThanItsPromiseFails) {
  std::string name = temporaryName();
  const int descriptor = mkstemp(name.data());
  ASSERT_GE(descriptor, 0);
  WaveStream stream;
  std::string error;
  ASSERT_TRUE(stream.open(descriptor, WaveStream::Container::wav, SF_FORMAT_PCM_16, 44100,
                          1, error));
  // Two stereo frames, one more than the promise of 1 given to open.
  const std::int32_t values[4] = {};
  EXPECT_FALSE(stream.write(values, 2, error));
  EXPECT_EQ(error, "the sound ran longer than the 1 frames its header gave");
  close(descriptor);
  unlink(name.c_str());
}

}  // namespace
