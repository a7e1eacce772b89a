// What the render's plot draws: the stretch of the render it covers, the
// data it hands gnuplot, and what its spectrum is made from.
#include "host/render/plot.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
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
  std::int64_t count;
  std::string error;  // empty: the window above
};

TEST(PlotWindow, CoversTheRangeWithinTheRender) {
  const std::vector<WindowCase> cases = {
      {"default", false, 0, 0, 44100, 88200, 0, 4410, ""},
      {"default, render shorter", false, 0, 0, 44100, 300, 0, 4410, ""},
      {"default, absurd rate", false, 0, 0, 2147483647, 4000000, 0, 214748364, ""},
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
      {"ten minutes, length unknown", true, 0, 600, 44100, -1, 0, 26460000, ""},
      {"range of a long render, cut by its end", true, 60, 1000, 8000, 8000 * 60 + 768000,
       480000, 768000, ""},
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

TEST(PlotRecorder, DrawsExactlyTheFramesOfItsWindow) {
  // A window that starts and ends inside blocks, one inside a single block,
  // and one that passes the render's end: short, so each frame is a column.
  struct Case {
    std::int64_t first;
    std::int64_t count;
    std::int32_t blockFrames;
    std::int64_t kept;
  };
  for (const Case c :
       {Case{150, 333, 100, 333}, Case{10, 20, 256, 20}, Case{900, 500, 7, 100}}) {
    SCOPED_TRACE(c.first);
    PlotRecorder recorder(44100, {c.first, c.count}, 0);
    record(recorder, 1000, c.blockFrames);
    ASSERT_EQ(recorder.frames(), c.kept);
    const std::vector<EnvelopeColumn>& columns = recorder.waveform().columns();
    ASSERT_EQ(std::int64_t(columns.size()), c.kept);
    for (std::int64_t frame = 0; frame < c.kept; ++frame) {
      const Extremes* traces = columns[std::size_t(frame)].traces;
      const double sample = double(c.first + frame);
      EXPECT_EQ(traces[0].lowest, sample);
      EXPECT_EQ(traces[1].highest, -sample);
      EXPECT_EQ(traces[2].lowest, sample + 0.5);
      EXPECT_EQ(traces[3].highest, -sample + 0.5);
    }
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
    PlotRecorder recorder(rate, window, 0);
    record(recorder, 200000, 256);
    const auto wave = dataBlock(plotScript(recorder, "DC filter"), "wave");
    ASSERT_FALSE(wave.empty());
    const double start = double(window.first) / rate;
    const double end = double(window.first + window.count) / rate;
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
    EXPECT_EQ(wave.back()[1], double(window.first + window.count - 1));
    if (window.count == 250) {
      ASSERT_EQ(wave.size(), 250u);
      EXPECT_DOUBLE_EQ(wave.front()[0], start);
    }
  }
}

// A tone of `hertz` at `amplitude` over a DC offset of 0.3, the same on
// both channels, before the link, and after it through the DC filter from
// its cleared state: y[n] = x[n] - x[n-1] + 0.9912 y[n-1].
struct FilteredTone {
  std::vector<double> before;
  std::vector<double> after;
  FilteredTone(std::int64_t frames, int rate, double hertz, double amplitude) {
    const double pi = 3.14159265358979323846;
    double previousIn = 0.0;
    double previousOut = 0.0;
    for (std::int64_t frame = 0; frame < frames; ++frame) {
      const double in = 0.3 + amplitude * std::sin(2 * pi * hertz * double(frame) / rate);
      const double out = in - previousIn + 0.9912 * previousOut;
      previousIn = in;
      previousOut = out;
      before.insert(before.end(), {in, in});
      after.insert(after.end(), {out, out});
    }
  }
};

void recordInBlocks(PlotRecorder& recorder, const FilteredTone& tone,
                    std::int32_t blockFrames) {
  const std::int64_t frames = std::int64_t(tone.before.size() / 2);
  for (std::int64_t at = 0; at < frames; at += blockFrames) {
    const std::int32_t count =
        std::int32_t(std::min<std::int64_t>(blockFrames, frames - at));
    recorder.addBlock(tone.before.data() + 2 * at, tone.after.data() + 2 * at, count);
  }
}

TEST(PlotSpectrum, BeforeAndAfterTheDcFilterAgreeButForItsGain) {
  // 2 s at 48 kHz: four windows of 32768 frames, and 375 Hz lies on bin 256.
  // Had the filter's settling from its cleared state been analysed, its
  // decay would lift "after" far above "before" in the lowest bins.
  const int rate = 48000;
  const double hertz = 375;
  const double amplitude = 0.5;
  const FilteredTone tone(2 * rate, rate, hertz, amplitude);
  PlotRecorder recorder(rate, {0, 2 * rate}, settlingFrames(true));
  recordInBlocks(recorder, tone, 256);
  const auto spectrum = dataBlock(plotScript(recorder, "DC filter"), "spectrum");
  ASSERT_GT(spectrum.size(), 100u);
  // The filter's gain at the tone, |1 - e^-jw| / |1 - 0.9912 e^-jw|.
  const double w = 2 * 3.14159265358979323846 * hertz / rate;
  const double gainDb = 20 * std::log10(std::abs(1.0 - std::polar(1.0, -w)) /
                                        std::abs(1.0 - 0.9912 * std::polar(1.0, -w)));
  for (int channel = 0; channel < 2; ++channel) {
    SCOPED_TRACE(channel);
    std::size_t peak = 0;
    for (std::size_t row = 0; row < spectrum.size(); ++row) {
      const double hz = spectrum[row][0];
      const double before = spectrum[row][1 + channel];
      const double after = spectrum[row][3 + channel];
      if (before > spectrum[peak][1 + channel]) peak = row;
      // Below the tone's main lobe, after is nowhere above before, but
      // where both are far below anything drawn.
      if (hz < hertz / 2) {
        EXPECT_TRUE(after <= before + 0.1 || after < -150) << hz;
      }
    }
    EXPECT_NEAR(spectrum[peak][0], hertz, 0.01 * hertz);  // a stretch of the log scale
    EXPECT_NEAR(spectrum[peak][1 + channel], 20 * std::log10(amplitude), 0.01);
    EXPECT_NEAR(spectrum[peak][3 + channel] - spectrum[peak][1 + channel], gainDb, 0.01);
  }
}

TEST(PlotSpectrum, LeavesOutTheSettlingUnlessTheStretchIsTooShort) {
  struct Case {
    std::string what;
    FrameWindow window;
    std::int64_t settleFrames;
    std::int64_t rendered;
    std::size_t windowFrames;
    std::int64_t averages;
    std::int64_t firstFrame;
    bool skipped;
    bool included;
  };
  const std::int64_t settle = settlingFrames(true);
  ASSERT_EQ(settle, 522);
  const std::vector<Case> cases = {
      {"a second from the start", {0, 48000}, settle, 96000, 16384, 4, 522, true, false},
      {"a second past the settling",
       {10000, 48000},
       settle,
       96000,
       16384,
       4,
       10000,
       false,
       false},
      {"without the DC filter", {0, 48000}, 0, 96000, 16384, 4, 0, false, false},
      {"too short to leave the settling out",
       {0, 600},
       settle,
       96000,
       256,
       3,
       0,
       false,
       true},
      // Planned for 20 s, the render ends after 5000 frames: the frames held
      // are analysed with a window that fits them.
      {"a render shorter than planned",
       {0, 960000},
       settle,
       5000,
       1024,
       7,
       522,
       true,
       false},
      {"a stretch shorter than the shortest window",
       {0, 100},
       0,
       96000,
       100,
       1,
       0,
       false,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PlotRecorder recorder(48000, c.window, c.settleFrames);
    recordInBlocks(recorder, FilteredTone(c.rendered, 48000, 1000, 0.5), 256);
    const SpectrumAnalysis analysis = recorder.spectrum();
    EXPECT_EQ(analysis.windowFrames, c.windowFrames);
    EXPECT_EQ(analysis.averages, c.averages);
    EXPECT_EQ(analysis.firstFrame, c.firstFrame);
    EXPECT_EQ(analysis.settlingSkipped, c.skipped);
    EXPECT_EQ(analysis.settlingIncluded, c.included);
    for (const std::vector<double>& levels : analysis.levels)
      EXPECT_EQ(levels.size(), c.windowFrames / 2 + 1);
    // The title says what was analysed, and why when it is not the whole.
    const std::string script = plotScript(recorder, "DC filter");
    EXPECT_NE(script.find(std::to_string(c.windowFrames) + " frames"), std::string::npos);
    const bool saysSkipped =
        script.find("past the DC filter's settling") != std::string::npos;
    const bool saysIncluded =
        script.find("with the DC filter's settling") != std::string::npos;
    EXPECT_EQ(saysSkipped, c.skipped);
    EXPECT_EQ(saysIncluded, c.included);
  }
}

}  // namespace
