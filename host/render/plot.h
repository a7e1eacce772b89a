// The picture `--plot` draws of a stretch of the render: per channel, the
// mixing link's block before its treatment and after it laid over each
// other, and the spectrum of both. gnuplot draws it as a PNG.
#ifndef ZELM_HOST_RENDER_PLOT_H
#define ZELM_HOST_RENDER_PLOT_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "host/system/pending_file.h"

// The most frames kept of each stream, whatever the stretch: a file's
// header may claim any rate, and the plot's memory must not grow with the
// file.
constexpr std::size_t plotFrameLimit = 768000;  // a second at the highest common rate

// The stretch drawn without --plot-range: the first 100 ms. The DC filter
// settles to 1 % of a step in 521 frames (12 ms at 44.1 kHz, 65 ms at
// 8 kHz), so the whole settling shows with the steady state after it, and
// every period of a tone up to a few hundred hertz stays visible. A second
// would squeeze the settling into the first pixels.
constexpr double defaultPlotSeconds = 0.1;

// The frames of the render that the plot keeps: `count` frames from `first`.
struct FrameWindow {
  std::int64_t first = 0;
  std::size_t count = 0;
};

// The frames `--plot-range START:END` (seconds, START < END, as the command
// line checked) covers at `sampleRate` in a render of `renderFrames` frames
// (-1: not known before the render). Without a range, the default stretch,
// shortened to plotFrameLimit. A range that ends past the render's end ends
// with it. False with a one-line reason when the range starts at or past the
// end, holds fewer than two frames, or more than plotFrameLimit.
bool plotWindow(bool rangeGiven, double start, double end, int sampleRate,
                std::int64_t renderFrames, FrameWindow& window, std::string& error);

// The reason for a range that starts past the end of a render of
// `renderFrames` frames.
std::string rangePastTheEnd(double start, std::int64_t renderFrames, int sampleRate);

class PlotRecorder {
 public:
  PlotRecorder(int sampleRate, FrameWindow window);
  // The next block of the render, interleaved stereo; only the frames inside
  // the window are kept.
  void addBlock(const double* before, const double* after, std::int32_t frames);

  int sampleRate() const { return rate; }
  std::int64_t firstFrame() const { return window.first; }
  const std::vector<double>& before() const { return beforeSamples; }
  const std::vector<double>& after() const { return afterSamples; }

 private:
  int rate;
  FrameWindow window;
  std::int64_t position = 0;  // of the next block's first frame in the render
  std::vector<double> beforeSamples;
  std::vector<double> afterSamples;
};

struct SpectrumPoint {
  double hertz;
  double decibels;  // re full scale: a sine of amplitude 1 at a bin's centre is 0 dB
};

// The magnitude spectrum of one channel of interleaved stereo through a Hann
// window, as drawn: every bin from the first above 0 Hz to half the rate
// while they are few, else the loudest bin of each of about 1000 stretches
// of equal width on a log scale (drawn at the stretch's geometric centre), so
// a tone's peak keeps its height. Below −200 dB is drawn as −200.
std::vector<SpectrumPoint> drawnSpectrum(const std::vector<double>& stereo, int channel,
                                         int sampleRate);

// The script handed to gnuplot: the data and the commands that draw it.
// `treatment` names what the link did, for the legend.
std::string plotScript(const PlotRecorder& recorder, const std::string& treatment);

// The gnuplot program, or an empty string with a reason.
std::string findPlotter(std::string& error);

// Draws `recorder` as a PNG into `picture`, which the caller commits. `treatment` names
// what the link did, for the legend. gnuplot has `limitMilliseconds` to
// take the script and as long again to finish; it must exit with status 0
// and leave one whole PNG, else this fails with a reason.
bool drawPlot(const std::string& plotter, const PlotRecorder& recorder,
              const std::string& treatment, PendingFile& picture, int limitMilliseconds,
              std::string& error);

// Runs gnuplot on `script`, which draws one PNG on its standard output, into
// `picture`, with drawPlot's limits, checks and reasons: the part of drawPlot
// that other pictures share.
bool runPlotter(const std::string& plotter, const std::string& script,
                PendingFile& picture, int limitMilliseconds, std::string& error);

#endif
