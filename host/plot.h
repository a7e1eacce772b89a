// The picture `--plot` draws: the mixing link's block before its treatment
// and after it, over the first second of the render (at most
// plotFrameLimit frames), each channel's waveform with its running mean.
// gnuplot draws it as a PNG.
#ifndef ZELM_HOST_PLOT_H
#define ZELM_HOST_PLOT_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "host/pending_file.h"

// Keeps the first second of both streams, and never more than
// `plotFrameLimit` frames of each: a file's header may claim any rate, and
// the plot's memory must not grow with the file.
constexpr std::size_t plotFrameLimit = 768000;  // a second at the highest common rate

class PlotRecorder {
 public:
  explicit PlotRecorder(int sampleRate);
  void addBlock(const double* before, const double* after, std::int32_t frames);

  int sampleRate() const { return rate; }
  const std::vector<double>& before() const { return beforeSamples; }
  const std::vector<double>& after() const { return afterSamples; }

 private:
  int rate;
  std::size_t limit;  // samples to keep of each stream
  std::vector<double> beforeSamples;
  std::vector<double> afterSamples;
};

// The running mean's window: 20 ms, long enough to even out the audible
// band and short enough to follow the DC filter's settling.
constexpr double runningMeanSeconds = 0.02;

// The gnuplot program, or an empty string with a reason.
std::string findPlotter(std::string& error);

// Draws `recorder` as a PNG into `picture`, which the caller commits. `treatment` names
// what the link did, for the lower panel. gnuplot has `limitMilliseconds` to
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
