// The render's plot of a chosen stretch, drawn as a picture.
#include <gtest/gtest.h>
#include <sndfile.h>

#include <cmath>
#include <string>
#include <vector>

#include "tests/linkhost/run_program.h"
#include "tests/linkhost/work_directory.h"

namespace {

class PlotRange : public InWorkDirectory {};

TEST_F(PlotRange, DrawsTheChosenStretchAsAPng) {
  // Inside the demo, ending past its end, and written as one argument.
  for (const std::vector<std::string>& range :
       {std::vector<std::string>{"--plot-range", "0.5:0.51"},
        std::vector<std::string>{"--plot-range", "1.9:5"},
        std::vector<std::string>{"--plot-range=0:2"}}) {
    SCOPED_TRACE(range.back());
    std::vector<std::string> arguments = {LINKHOST_PATH, "render",   "-o",     "demo.wav",
                                          "--plot",      "zoom.png", "--quiet"};
    arguments.insert(arguments.end(), range.begin(), range.end());
    const ProgramResult result = runProgram(arguments, directory);
    ASSERT_EQ(result.status, 0) << result.err;
    const std::string picture = contents(path("zoom.png"));
    ASSERT_GT(picture.size(), 1000u);
    EXPECT_EQ(picture.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
    EXPECT_EQ(entries(), (std::vector<std::string>{"demo.wav", "zoom.png"}));
  }
}

// A stereo 16-bit WAV of `seconds` at 8 kHz: a 250 Hz tone over a DC
// offset, written a second at a time.
void writeLongTone(const std::string& path, int seconds) {
  constexpr int rate = 8000;
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = 2;
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
  ASSERT_NE(file, nullptr) << sf_strerror(nullptr);
  std::vector<double> second(2 * rate);
  for (int frame = 0; frame < rate; ++frame) {
    const double tone = 0.5 * std::sin(2 * 3.14159265358979323846 * 250 * frame / rate);
    second[2 * std::size_t(frame)] = 0.2 + tone;
    second[2 * std::size_t(frame) + 1] = 0.2 - tone;
  }
  for (int i = 0; i < seconds; ++i)
    ASSERT_EQ(sf_writef_double(file, second.data(), rate), rate);
  sf_close(file);
}

TEST_F(PlotRange, OfTenMinutesTakesNoMoreMemoryThanOfOne) {
  // The plot keeps per column of the picture the extremes of each stream,
  // and one window of the spectrum: ten times the frames take no more
  // memory, where keeping the samples would take 140 MB more.
  long peakKilobytes[2] = {0, 0};
  const int seconds[2] = {60, 600};
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(seconds[i]);
    writeLongTone(path("long.wav"), seconds[i]);
    const ProgramResult result =
        runProgram({LINKHOST_PATH, "render", "long.wav", "-o", "out.wav", "--dc-filter",
                    "--plot", "long.png", "--plot-range", "0:600", "--quiet"},
                   directory);
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(contents(path("long.png")).substr(0, 8),
              std::string("\x89PNG\r\n\x1a\n", 8));
    peakKilobytes[i] = result.peakKilobytes;
  }
  EXPECT_LT(peakKilobytes[1], 400 * 1024);
  EXPECT_LT(peakKilobytes[1] - peakKilobytes[0], 16 * 1024)
      << peakKilobytes[0] << " kB for 60 s, " << peakKilobytes[1] << " kB for 600 s";
}

}  // namespace
