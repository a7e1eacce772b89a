// The picture `--plot` draws of a stretch of the render: per channel, the
// mixing link's block before its treatment and after it laid over each
// other, and the spectrum of both. It is gathered while
// the render streams, in memory that does not grow with the stretch, and
// gnuplot draws it as a PNG.
#ifndef ZELM_HOST_RENDER_PLOT_H
#define ZELM_HOST_RENDER_PLOT_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "host/render/stream_spectrum.h"
#include "host/render/waveform_envelope.h"
#include "host/system/pending_file.h"

// The stretch drawn without --plot-range: the first 100 ms. The DC filter
// settles to 1 % of a step in 522 frames (12 ms at 44.1 kHz, 65 ms at
// 8 kHz), so the whole settling shows with the steady state after it, and
// every period of a tone up to a few hundred hertz stays visible. A second
// would squeeze the settling into the first pixels.
constexpr double defaultPlotSeconds = 0.1;

// A waveform of up to this many frames is drawn sample by sample; a longer
// one as the lowest and highest sample of each of more than half as many
// columns: a plot is about 760 pixels wide, and more points would only cost
// gnuplot time.
constexpr std::size_t waveFramesDrawnWhole = 4000;

// The frames of the render that the plot draws: `count` frames from `first`.
struct FrameWindow {
  std::int64_t first = 0;
  std::int64_t count = 0;
};

// The frames `--plot-range START:END` (seconds, START < END, as the command
// line checked) covers at `sampleRate` in a render of `renderFrames` frames
// (-1: not known before the render). Without a range, the default stretch.
// A range that ends past the render's end ends with it. False with a
// one-line reason when the range starts at or past the end, or holds fewer
// than two frames. However long the range, the plot's memory stays the same.
bool plotWindow(bool rangeGiven, double start, double end, int sampleRate,
                std::int64_t renderFrames, FrameWindow& window, std::string& error);

// The reason for a range that starts past the end of a render of
// `renderFrames` frames.
std::string rangePastTheEnd(double start, std::int64_t renderFrames, int sampleRate);

// The frames at the start of a render in which the link's treatment
// settles: with the DC filter, until its response to a step stays within
// 1 % (as `linkhost response` measures it); else none. A spectrum leaves
// them out: the filter's decay from its cleared state is no part of the
// steady sound, and lifts the lowest bins after the link above those
// before it.
std::int64_t settlingFrames(bool dcFilter);

// What the spectrum of the plot's stretch was made from, for its title.
struct SpectrumAnalysis {
  std::size_t windowFrames = 0;
  std::int64_t averages = 0;
  std::int64_t firstFrame = 0;  // in the render
  std::int64_t frames = 0;      // analysed, from firstFrame on
  // The stretch began inside the treatment's settling, which was left out;
  // or it was too short for a window after it, and was analysed whole.
  bool settlingSkipped = false;
  bool settlingIncluded = false;
  // Per bin from 0 Hz to half the rate, in dB re full scale (StreamSpectrum):
  // before left, before right, after left, after right; empty when the
  // stretch is too short for any.
  std::vector<double> levels[4];
};

class PlotRecorder {
 public:
  // `settleFrames`: the frames at the render's start that a spectrum leaves
  // out (settlingFrames).
  PlotRecorder(int sampleRate, FrameWindow window, std::int64_t settleFrames);
  // The next block of the render, interleaved stereo; only the frames inside
  // the window are drawn.
  void addBlock(const double* before, const double* after, std::int32_t frames);

  int sampleRate() const { return rate; }
  std::int64_t firstFrame() const { return window.first; }
  // The frames of the window the render reached.
  std::int64_t frames() const { return envelope.frames(); }
  const WaveformEnvelope& waveform() const { return envelope; }
  // The spectrum over the stretch past the settling: when the render
  // ended before one planned window was full, the frames held are analysed
  // with a window that fits them, and when fewer than the shortest window
  // remain after the settling, the whole stretch is.
  SpectrumAnalysis spectrum() const;

 private:
  void analyse(const double* before, const double* after, std::int64_t frames,
               std::int64_t firstInRender);

  int rate;
  FrameWindow window;
  std::int64_t settleEnd;
  std::int64_t position = 0;  // of the next block's first frame in the render
  WaveformEnvelope envelope;
  std::unique_ptr<StreamSpectrum> spectra[2];  // before, after
  // The frames of the window inside the settling, short and few.
  std::vector<double> settlingBefore;
  std::vector<double> settlingAfter;
};

struct SpectrumPoint {
  double hertz;
  double decibels;
};

// The points drawn of the levels of bins `binHertz` apart from 0 Hz: every
// bin above 0 Hz while they are few, else the loudest bin of each of about
// 1000 stretches of equal width on a log scale (drawn at the stretch's
// geometric centre), so a tone's peak keeps its height.
std::vector<SpectrumPoint> drawnSpectrum(const std::vector<double>& levels,
                                         double binHertz);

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
