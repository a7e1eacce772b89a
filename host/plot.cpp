#include "host/plot.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

#include "host/subprocess.h"

namespace {

// Trailing mean over `window` frames of one channel of interleaved stereo,
// over fewer frames at the start.
std::vector<double> runningMean(const std::vector<double>& stereo, int channel,
                                std::size_t window) {
  const std::size_t frames = stereo.size() / 2;
  std::vector<double> means(frames);
  double sum = 0.0;
  for (std::size_t frame = 0; frame < frames; ++frame) {
    sum += stereo[2 * frame + std::size_t(channel)];
    if (frame >= window) sum -= stereo[2 * (frame - window) + std::size_t(channel)];
    means[frame] = sum / double(std::min(frame + 1, window));
  }
  return means;
}

// A second of every sample would take gnuplot seconds to draw and show no
// more: each waveform is drawn as the band it covers in stretches of 10 ms (a
// few pixels, and a period or more of all but the lowest tones), and each
// running mean, a smooth curve, by 1000 points.
constexpr double bandSeconds = 0.01;
constexpr std::size_t meanPoints = 1000;

std::string gnuplotScript(const PlotRecorder& recorder, const std::string& treatment) {
  const int rate = recorder.sampleRate();
  const std::size_t frames = recorder.before().size() / 2;
  const std::size_t window =
      std::max<std::size_t>(1, std::size_t(std::lround(runningMeanSeconds * rate)));
  const std::vector<double>* streams[2] = {&recorder.before(), &recorder.after()};
  const std::vector<double> means[4] = {runningMean(recorder.before(), 0, window),
                                        runningMean(recorder.before(), 1, window),
                                        runningMean(recorder.after(), 0, window),
                                        runningMean(recorder.after(), 1, window)};

  // Per row: time, then the lowest and highest sample of before-left,
  // before-right, after-left and after-right in the stretch; each stretch
  // has a row at its start and one at its end.
  std::string script = "$bands << EOD\n";
  const std::size_t bandFrames =
      std::max<std::size_t>(1, std::size_t(std::lround(bandSeconds * rate)));
  char line[512];
  for (std::size_t first = 0; first < frames; first += bandFrames) {
    const std::size_t end = std::min(frames, first + bandFrames);
    std::string ranges;
    for (int stream = 0; stream < 4; ++stream) {
      const std::vector<double>& samples = *streams[stream / 2];
      const std::size_t channel = std::size_t(stream % 2);
      double lowest = samples[2 * first + channel];
      double highest = lowest;
      for (std::size_t frame = first; frame < end; ++frame) {
        lowest = std::min(lowest, samples[2 * frame + channel]);
        highest = std::max(highest, samples[2 * frame + channel]);
      }
      std::snprintf(line, sizeof line, " %.6g %.6g", lowest, highest);
      ranges += line;
    }
    for (const std::size_t edge : {first, end}) {
      std::snprintf(line, sizeof line, "%.7g", double(edge) / rate);
      script += line + ranges + '\n';
    }
  }
  // Per row: time, then the running means in the same order.
  script += "EOD\n$means << EOD\n";
  const std::size_t step = std::max<std::size_t>(1, frames / meanPoints);
  for (std::size_t frame = 0; frame < frames; frame += step) {
    std::snprintf(line, sizeof line, "%.7g %.6g %.6g %.6g %.6g\n", double(frame) / rate,
                  means[0][frame], means[1][frame], means[2][frame], means[3][frame]);
    script += line;
  }
  script += "EOD\n";
  std::snprintf(line, sizeof line, "%.0f ms", runningMeanSeconds * 1000.0);
  const std::string meanLabel = line;
  script +=
      "set terminal pngcairo size 1200,800 noenhanced font 'sans,11'\n"
      "set multiplot layout 2,1\n"
      "set grid\n"
      "set xzeroaxis linetype -1\n"
      "set key outside right top\n"
      "set xlabel 'time (s)'\n"
      "set ylabel 'sample value'\n"
      "set xrange [0:*]\n"
      "set style fill transparent solid 0.5 noborder\n";
  struct Panel {
    std::string title;
    int bandColumn;  // of the left channel's lowest sample in $bands
    int meanColumn;  // of the left channel's running mean in $means
  };
  const Panel panels[2] = {{"Sum into the mixing link, before its treatment", 2, 2},
                           {"Output of the mixing link (" + treatment + ")", 6, 4}};
  const char* const channelNames[2] = {"left", "right"};
  const char* const bandColours[2] = {"#4080D0", "#E07050"};
  const char* const meanColours[2] = {"#103C80", "#A02810"};
  for (const Panel& panel : panels) {
    script += "set title '" + panel.title + "'\n";
    for (int channel = 0; channel < 2; ++channel) {
      std::snprintf(
          line, sizeof line,
          "%s using 1:%d:%d with filledcurves fillcolor rgb '%s' title '%s', \\\n",
          channel == 0 ? "plot $bands" : "  $bands", panel.bandColumn + 2 * channel,
          panel.bandColumn + 2 * channel + 1, bandColours[channel],
          channelNames[channel]);
      script += line;
    }
    for (int channel = 0; channel < 2; ++channel) {
      std::snprintf(
          line, sizeof line,
          "  $means using 1:%d with lines linewidth 3 dashtype %d linecolor rgb "
          "'%s' title '%s, running mean (%s)'%s\n",
          panel.meanColumn + channel, channel == 0 ? 1 : 2, meanColours[channel],
          channelNames[channel], meanLabel.c_str(), channel == 0 ? ", \\" : "");
      script += line;
    }
  }
  script += "unset multiplot\n";
  return script;
}

}  // namespace

PlotRecorder::PlotRecorder(int sampleRate)
    : rate(sampleRate),
      limit(std::min(std::size_t(sampleRate > 0 ? sampleRate : 1), plotFrameLimit) * 2) {}

void PlotRecorder::addBlock(const double* before, const double* after,
                            std::int32_t frames) {
  const std::size_t room = limit - beforeSamples.size();
  const std::size_t count = std::min(room, std::size_t(frames) * 2);
  beforeSamples.insert(beforeSamples.end(), before, before + count);
  afterSamples.insert(afterSamples.end(), after, after + count);
}

std::string findPlotter(std::string& error) {
  const std::string plotter = findProgram("gnuplot");
  if (plotter.empty())
    error = "--plot needs gnuplot, which is not on PATH (Debian's gnuplot-nox package)";
  return plotter;
}

bool drawPlot(const std::string& plotter, const PlotRecorder& recorder,
              const std::string& treatment, PendingFile& picture, std::string& error) {
  if (recorder.before().empty()) {
    error = "nothing to plot in " + picture.target() + ": the render has no frames";
    return false;
  }
  // The script arrives on gnuplot's standard input, data and all, and the
  // picture leaves on its standard output: no file name needs quoting.
  ProcessRequest request;
  request.arguments = {plotter};
  request.pipeInput = true;
  request.outputFile = picture.descriptor();
  ChildProcess gnuplot;
  if (!gnuplot.start(request, error)) return false;
  const std::string script = gnuplotScript(recorder, treatment);
  const bool sent = writeFully(gnuplot.input(), script.data(), script.size());
  gnuplot.closeInput();
  const std::string ending = gnuplot.finish();
  if (!sent || !ending.empty()) {
    error = "gnuplot could not draw " + picture.target() + ": " +
            (ending.empty() ? std::string("it stopped reading") : ending);
    return false;
  }
  return true;
}
