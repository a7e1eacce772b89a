// The stream spectrum read against signals of known level: tones on and between
// bins, and white noise of known RMS.
#include "host/render/stream_spectrum.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace {

constexpr double pi = 3.14159265358979323846;

// Feeds `stereo` in blocks of `blockFrames`, as a render hands its blocks on.
void feed(StreamSpectrum& spectrum, const std::vector<double>& stereo,
          std::size_t blockFrames) {
  const std::size_t frames = stereo.size() / 2;
  for (std::size_t at = 0; at < frames; at += blockFrames)
    spectrum.add(stereo.data() + 2 * at, std::min(blockFrames, frames - at));
}

TEST(StreamSpectrum, ReadsATonesAmplitudeAtItsFrequency) {
  // A Hann window reads a tone on a bin at its level; half way between two
  // bins 20 log10(8 / (3 pi)) = -1.4243 dB lower, its scalloping.
  const double scalloping = 20 * std::log10(8 / (3 * pi));
  struct Case {
    std::string what;
    double bin;  // the tone's frequency in bins
    double amplitude;
    double expectedDb;
    std::size_t blockFrames;
  };
  const std::vector<Case> cases = {
      {"on a bin, full scale", 85, 1.0, 0.0, 256},
      {"on a bin, -26 dB", 300, 0.05, 20 * std::log10(0.05), 77},
      {"between two bins", 85.5, 0.5, 20 * std::log10(0.5) + scalloping, 1},
  };
  const int rate = 48000;
  const std::size_t length = 4096;
  const std::size_t frames = length * 11 / 2 + 123;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const double hertz = c.bin * rate / double(length);
    std::vector<double> stereo;
    for (std::size_t frame = 0; frame < frames; ++frame) {
      const double phase = 2 * pi * hertz * double(frame) / rate;
      // Right: the same tone a quarter period on, at a quarter of the level.
      stereo.push_back(c.amplitude * std::sin(phase + 0.3));
      stereo.push_back(0.25 * c.amplitude * std::cos(phase));
    }
    StreamSpectrum spectrum(length);
    feed(spectrum, stereo, c.blockFrames);
    EXPECT_EQ(spectrum.averages(), 10);
    for (int channel = 0; channel < 2; ++channel) {
      const std::vector<double> levels = spectrum.levels(channel);
      ASSERT_EQ(levels.size(), length / 2 + 1);
      const auto peak = std::max_element(levels.begin(), levels.end());
      EXPECT_NEAR(double(peak - levels.begin()), c.bin, 0.5);
      EXPECT_NEAR(*peak, c.expectedDb + (channel == 0 ? 0.0 : 20 * std::log10(0.25)),
                  0.01);
    }
  }
}

TEST(StreamSpectrum, ReadsWhiteNoiseAtItsPowerInTheWindowsNoiseBandwidth) {
  // Uniform pseudo-random noise, its RMS measured as generated: every bin
  // reads 10 log10(6 s^2 / L). Averaging is what holds each bin near that:
  // a single periodogram scatters its bins by 20 dB and more.
  const std::size_t length = 1024;
  const std::size_t frames = length * 200;
  std::vector<double> stereo;
  double squares[2] = {0, 0};
  std::uint32_t state = 12345;
  for (std::size_t sample = 0; sample < 2 * frames; ++sample) {
    state = state * 1664525u + 1013904223u;
    const double value = (double(state) / 4294967296.0 - 0.5) * (sample % 2 ? 0.2 : 1.0);
    stereo.push_back(value);
    squares[sample % 2] += value * value;
  }
  StreamSpectrum spectrum(length);
  feed(spectrum, stereo, 256);
  ASSERT_EQ(spectrum.averages(), 399);
  for (int channel = 0; channel < 2; ++channel) {
    SCOPED_TRACE(channel);
    const double expectedDb =
        10 * std::log10(6 * squares[channel] / double(frames) / length);
    const std::vector<double> levels = spectrum.levels(channel);
    double meanPower = 0;
    for (std::size_t bin = 1; bin < length / 2; ++bin) {
      meanPower += std::pow(10.0, levels[bin] / 10) / double(length / 2 - 1);
      EXPECT_NEAR(levels[bin], expectedDb, 1.5) << bin;
    }
    EXPECT_NEAR(10 * std::log10(meanPower), expectedDb, 0.1);
  }
}

TEST(StreamSpectrum, OfSilenceLiesAtItsFloorAndOfTooFewFramesIsEmpty) {
  StreamSpectrum spectrum(256);
  const std::vector<double> silence(2 * 255, 0.0);
  spectrum.add(silence.data(), 255);
  EXPECT_TRUE(spectrum.levels(0).empty());
  EXPECT_EQ(spectrum.heldFrames(), silence);
  spectrum.add(silence.data(), 1);
  for (const double level : spectrum.levels(1)) EXPECT_EQ(level, spectrumFloorDb);
}

TEST(SpectrumWindow, IsTheLongestThatGivesFourAveragesElseTheShortest) {
  struct Case {
    std::int64_t frames;
    std::size_t window;
  };
  for (const Case c :
       {Case{2, 2}, Case{255, 255}, Case{256, 256}, Case{1279, 256}, Case{1280, 512},
        Case{3888, 1024}, Case{163840, 65536}, Case{1000000000000, 65536}}) {
    SCOPED_TRACE(c.frames);
    EXPECT_EQ(spectrumWindowFor(c.frames), c.window);
  }
}

}  // namespace
