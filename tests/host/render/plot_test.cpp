// What the render's plot draws: the stretch of the render it keeps, the
// data it hands gnuplot, and the spectrum's peaks.
#include "host/render/plot.h"

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct WindowCase {
  std::string what;
  bool given;
  double start;
  double end;
  int rate;
  std::int64_t renderFrames;  // -1: not known
  std::int64_t first;
  std::size_t count;
  std::string error;  // empty: the window above
};

TEST(PlotWindow, CoversTheRangeWithinTheRenderAndThePlotsLimit) {
  const std::vector<WindowCase> cases = {
      {"default", false, 0, 0, 44100, 88200, 0, 4410, ""},
      {"default, render shorter", false, 0, 0, 44100, 300, 0, 4410, ""},
      {"default, absurd rate", false, 0, 0, 2147483647, 4000000, 0, 768000, ""},
      {"range", true, 0.5, 0.75, 48000, 96000, 24000, 12000, ""},
      {"range, length unknown", true, 1, 2, 44100, -1, 44100, 44100, ""},
      {"range ending past the end", true, 1.5, 10, 44100, 88200, 66150, 22050, ""},
      {"range at the end", true, 2, 3, 44100, 88200, 0, 0,
       "--plot-range starts at 2 s, past the end of the render (2 s)"},
      {"range far past the end", true, 1e300, 2e300, 44100, 88200, 0, 0,
       "--plot-range starts at 1e+300 s, past the end of the render (2 s)"},
      {"range of one frame", true, 0, 0.00003, 44100, 88200, 0, 0,
       "--plot-range 0:3e-05 holds fewer than two frames at 44100 Hz"},
      {"range of the last frame only", true, 1.99997, 3, 44100, 88200, 0, 0,
       "--plot-range 1.99997:3 holds fewer than two frames at 44100 Hz"},
      {"range longer than a plot holds", true, 0, 20, 44100, -1, 0, 0,
       "--plot-range 0:20 spans 882000 frames at 44100 Hz, more than the 768000 a plot "
       "holds (17.41496599 s)"},
      {"range of a long render, cut by its end to what a plot holds", true, 60, 1000,
       8000, 8000 * 60 + 768000, 480000, 768000, ""},
  };
  for (const WindowCase& c : cases) {
    SCOPED_TRACE(c.what);
    FrameWindow window;
    std::string error;
    const bool made =
        plotWindow(c.given, c.start, c.end, c.rate, c.renderFrames, window, error);
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(made, c.error.empty());
    if (!made) continue;
    EXPECT_EQ(window.first, c.first);
    EXPECT_EQ(window.count, c.count);
  }
}

// Interleaved stereo where each sample tells its frame: left frame, right
// -frame; after the link, the same plus 0.5.
struct Ramp {
  std::vector<double> before;
  std::vector<double> after;
  explicit Ramp(std::int32_t frames, std::int64_t from) {
    for (std::int64_t frame = from; frame < from + frames; ++frame) {
      before.insert(before.end(), {double(frame), -double(frame)});
      after.insert(after.end(), {double(frame) + 0.5, -double(frame) + 0.5});
    }
  }
};

// Feeds `recorder` a ramp of `frames` frames in blocks of `blockFrames`.
void record(PlotRecorder& recorder, std::int64_t frames, std::int32_t blockFrames) {
  for (std::int64_t at = 0; at < frames; at += blockFrames) {
    const std::int32_t count =
        std::int32_t(std::min<std::int64_t>(blockFrames, frames - at));
    const Ramp block(count, at);
    recorder.addBlock(block.before.data(), block.after.data(), count);
  }
}

TEST(PlotRecorder, KeepsExactlyTheFramesOfItsWindow) {
  // A window that starts and ends inside blocks, one inside a single block,
  // and one that passes the render's end.
  struct Case {
    std::int64_t first;
    std::size_t count;
    std::int32_t blockFrames;
    std::size_t kept;
  };
  for (const Case c :
       {Case{150, 333, 100, 333}, Case{10, 20, 256, 20}, Case{900, 500, 7, 100}}) {
    SCOPED_TRACE(c.first);
    PlotRecorder recorder(44100, {c.first, c.count});
    record(recorder, 1000, c.blockFrames);
    const Ramp expected(std::int32_t(c.kept), c.first);
    EXPECT_EQ(recorder.before(), expected.before);
    EXPECT_EQ(recorder.after(), expected.after);
  }
}

// The rows of the data block `name` of a gnuplot script.
std::vector<std::vector<double>> dataBlock(const std::string& script,
                                           const std::string& name) {
  const std::string opening = "$" + name + " << EOD\n";
  const std::size_t start = script.find(opening);
  EXPECT_NE(start, std::string::npos) << name;
  std::istringstream lines(script.substr(start + opening.size()));
  std::vector<std::vector<double>> rows;
  for (std::string line; std::getline(lines, line) && line != "EOD";) {
    std::istringstream fields(line);
    std::vector<double> row;
    for (double field; fields >> field;) row.push_back(field);
    rows.push_back(row);
  }
  return rows;
}

TEST(PlotScript, HandsGnuplotOnlyTheFramesOfTheRange) {
  const int rate = 1000;
  // Few frames are drawn one by one; many as each stretch's extremes.
  for (const FrameWindow window : {FrameWindow{500, 250}, FrameWindow{2000, 100000}}) {
    SCOPED_TRACE(window.count);
    PlotRecorder recorder(rate, window);
    record(recorder, 200000, 256);
    const auto wave = dataBlock(plotScript(recorder, "DC filter"), "wave");
    ASSERT_FALSE(wave.empty());
    const double start = double(window.first) / rate;
    const double end = double(window.first + std::int64_t(window.count)) / rate;
    for (const auto& row : wave) {
      ASSERT_EQ(row.size(), 5u);
      EXPECT_GE(row[0], start);
      EXPECT_LT(row[0], end);
      // Every sample drawn lies in the window, in both streams and channels.
      EXPECT_GE(row[1], double(window.first));
      EXPECT_LT(row[1], double(window.first) + double(window.count));
      EXPECT_EQ(row[2], -row[1] + 0.0);
      EXPECT_EQ(row[3], row[1] + 0.5);
    }
    // Both ends of the window are drawn.
    EXPECT_EQ(wave.front()[1], double(window.first));
    EXPECT_EQ(wave.back()[1], double(window.first + std::int64_t(window.count) - 1));
    if (window.count == 250) {
      ASSERT_EQ(wave.size(), 250u);
      EXPECT_DOUBLE_EQ(wave.front()[0], start);
    }
  }
}

// A stereo block of `frames` frames: a sine of `hertz` at `amplitude` on the
// left and one of `rightHertz` at 0.25 on the right, over a small DC offset.
std::vector<double> twoTones(std::size_t frames, int rate, double hertz, double amplitude,
                             double rightHertz) {
  const double pi = 3.14159265358979323846;
  std::vector<double> stereo;
  for (std::size_t frame = 0; frame < frames; ++frame) {
    const double t = double(frame) / rate;
    stereo.push_back(0.01 + amplitude * std::sin(2 * pi * hertz * t));
    stereo.push_back(0.01 + 0.25 * std::sin(2 * pi * rightHertz * t));
  }
  return stereo;
}

TEST(Spectrum, PeaksAtEachChannelsToneWithItsLevel) {
  struct Case {
    std::string what;
    int rate;
    std::size_t frames;
    double hertz;
    double amplitude;
    double rightHertz;
    double hertzTolerance;  // relative: a log stretch when bins are merged
  };
  const std::vector<Case> cases = {
      {"0.05 s, every bin drawn", 48000, 2400, 1000, 0.5, 3000, 1e-12},
      {"10 s, bins merged on the log scale", 44100, 441000, 1000, 1.0, 250, 0.007},
      {"a stretch at the plot's limit", 96000, 768000, 10000, 0.125, 40, 0.007},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<double> stereo =
        twoTones(c.frames, c.rate, c.hertz, c.amplitude, c.rightHertz);
    const double channelHertz[2] = {c.hertz, c.rightHertz};
    const double channelAmplitude[2] = {c.amplitude, 0.25};
    for (int channel = 0; channel < 2; ++channel) {
      const std::vector<SpectrumPoint> points = drawnSpectrum(stereo, channel, c.rate);
      ASSERT_FALSE(points.empty());
      EXPECT_NEAR(points.front().hertz, double(c.rate) / double(c.frames),
                  double(c.rate) / double(c.frames));
      EXPECT_LE(points.back().hertz, c.rate / 2.0);
      EXPECT_LE(points.size(), 2000u);
      auto peak = points.begin();
      for (auto point = points.begin(); point != points.end(); ++point)
        if (point->decibels > peak->decibels) peak = point;
      EXPECT_NEAR(peak->hertz / channelHertz[channel], 1.0, c.hertzTolerance);
      EXPECT_NEAR(peak->decibels, 20 * std::log10(channelAmplitude[channel]), 0.01);
    }
  }
}

TEST(Spectrum, OfSilenceLiesAtItsFloor) {
  const std::vector<double> silence(2 * 1000, 0.0);
  for (const SpectrumPoint& point : drawnSpectrum(silence, 1, 44100))
    EXPECT_EQ(point.decibels, -200.0);
}

}  // namespace
