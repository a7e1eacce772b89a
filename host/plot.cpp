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

std::string gnuplotScript(const PlotRecorder& recorder, const std::string& treatment) {
  const int rate = recorder.sampleRate();
  const std::size_t frames = recorder.before().size() / 2;
  const std::size_t window =
      std::max<std::size_t>(1, std::size_t(std::lround(runningMeanSeconds * rate)));
  const std::vector<double> means[4] = {
      runningMean(recorder.before(), 0, window), runningMean(recorder.before(), 1, window),
      runningMean(recorder.after(), 0, window), runningMean(recorder.after(), 1, window)};

  std::string script;
  script.reserve(frames * 100 + 2048);
  char line[256];
  script += "$samples << EOD\n";
  for (std::size_t frame = 0; frame < frames; ++frame) {
    std::snprintf(line, sizeof line, "%.7g %.6g %.6g %.6g %.6g %.6g %.6g %.6g %.6g\n",
                  double(frame) / rate, recorder.before()[2 * frame],
                  recorder.before()[2 * frame + 1], recorder.after()[2 * frame],
                  recorder.after()[2 * frame + 1], means[0][frame], means[1][frame],
                  means[2][frame], means[3][frame]);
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
      "set xrange [0:*]\n";
  struct Panel {
    std::string title;
    int columns[4];  // left, right, left mean, right mean
  };
  const Panel panels[2] = {
      {"Sum into the mixing link, before its treatment", {2, 3, 6, 7}},
      {"Output of the mixing link (" + treatment + ")", {4, 5, 8, 9}}};
  const char* const curveTitles[4] = {"left", "right", "left, running mean",
                                      "right, running mean"};
  const char* const curveColours[4] = {"#A0C0E0", "#F0B0A0", "#1050A0", "#B03010"};
  for (const Panel& panel : panels) {
    script += "set title '" + panel.title + "'\n";
    for (int curve = 0; curve < 4; ++curve) {
      const bool mean = curve >= 2;
      std::snprintf(line, sizeof line,
                    "%s using 1:%d with lines linewidth %d linecolor rgb '%s' title "
                    "'%s%s'%s\n",
                    curve == 0 ? "plot $samples" : "  ''", panel.columns[curve],
                    mean ? 3 : 1, curveColours[curve], curveTitles[curve],
                    mean ? (" (" + meanLabel + ")").c_str() : "", curve < 3 ? ", \\" : "");
      script += line;
    }
  }
  script += "unset multiplot\n";
  return script;
}

}  // namespace

PlotRecorder::PlotRecorder(int sampleRate)
    : rate(sampleRate), limit(std::size_t(sampleRate > 0 ? sampleRate : 1) * 2) {}

void PlotRecorder::addBlock(const double* before, const double* after, std::int32_t frames) {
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
  return picture.commit(error);
}
