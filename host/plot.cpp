#include "host/plot.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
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

std::uint32_t bigEndian32(const unsigned char* bytes) {
  return std::uint32_t(bytes[0]) << 24 | std::uint32_t(bytes[1]) << 16 |
         std::uint32_t(bytes[2]) << 8 | std::uint32_t(bytes[3]);
}

std::uint32_t pngCrc(const unsigned char* bytes, std::size_t size) {
  static const std::array<std::uint32_t, 256> table = [] {
    std::array<std::uint32_t, 256> entries{};
    for (std::uint32_t n = 0; n < 256; ++n) {
      std::uint32_t c = n;
      for (int k = 0; k < 8; ++k) c = (c & 1) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      entries[n] = c;
    }
    return entries;
  }();
  std::uint32_t c = 0xFFFFFFFFu;
  for (std::size_t i = 0; i < size; ++i) c = table[(c ^ bytes[i]) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

// Empty when `file`, from its start, holds one whole PNG: the signature, an
// IHDR chunk first, image data, every chunk whole with its CRC right, and
// IEND last, at the very end. Else what is wrong, for a message. A program
// that fills a disk can exit 0 with half a picture written.
std::string pngProblem(int file) {
  struct stat status {};
  if (fstat(file, &status) != 0) return "what it wrote cannot be read back";
  // More than any plot of one second: not a picture gnuplot meant.
  constexpr off_t largest = 256 << 20;
  if (status.st_size > largest) return "it wrote more than a plot can be";
  std::vector<unsigned char> bytes(std::size_t(status.st_size));
  if (pread(file, bytes.data(), bytes.size(), 0) != status.st_size)
    return "what it wrote cannot be read back";
  if (bytes.empty()) return "it wrote nothing";
  static const unsigned char signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  if (bytes.size() < 8 || !std::equal(signature, signature + 8, bytes.begin()))
    return "what it wrote is not a PNG";
  const std::string cut =
      "the PNG it wrote is cut short after " + std::to_string(bytes.size()) + " bytes";
  bool hasImage = false;
  for (std::size_t at = 8;;) {
    if (bytes.size() - at < 12) return cut;
    const std::uint32_t length = bigEndian32(&bytes[at]);
    if (length > bytes.size() - at - 12) return cut;
    const std::string type(reinterpret_cast<const char*>(&bytes[at + 4]), 4);
    if (at == 8 && (type != "IHDR" || length != 13))
      return "the PNG it wrote does not start with its header";
    if (pngCrc(&bytes[at + 4], length + 4) != bigEndian32(&bytes[at + 8 + length]))
      return "the PNG it wrote is damaged at byte " + std::to_string(at);
    at += 12 + length;
    if (type == "IDAT") hasImage = true;
    if (type == "IEND") {
      if (!hasImage) return "the PNG it wrote holds no image";
      if (at != bytes.size()) return "the PNG it wrote has bytes after its end";
      return {};
    }
  }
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
              const std::string& treatment, PendingFile& picture, int limitMilliseconds,
              std::string& error) {
  if (recorder.before().empty()) {
    error = "nothing to plot in " + picture.target() + ": the render has no frames";
    return false;
  }
  return runPlotter(plotter, gnuplotScript(recorder, treatment), picture,
                    limitMilliseconds, error);
}

bool runPlotter(const std::string& plotter, const std::string& script,
                PendingFile& picture, int limitMilliseconds, std::string& error) {
  // The script arrives on gnuplot's standard input, data and all, and the
  // picture leaves on its standard output: no file name needs quoting.
  ProcessRequest request;
  request.arguments = {plotter};
  request.pipeInput = true;
  request.outputFile = picture.descriptor();
  ChildProcess gnuplot;
  if (!gnuplot.start(request, error)) return false;
  const Transfer sent =
      writeWithin(gnuplot.input(), script.data(), script.size(), limitMilliseconds);
  const std::string failed = "gnuplot could not draw " + picture.target() + ": ";
  const std::string allowLonger = " and was killed (--timeout SECONDS allows longer)";
  if (sent == Transfer::interrupted) {
    error = "interrupted while gnuplot drew " + picture.target();
    return false;
  }
  if (sent == Transfer::timedOut) {
    error = "gnuplot did not read the plot of " + picture.target() + " within " +
            secondsText(limitMilliseconds) + allowLonger;
    return false;
  }
  gnuplot.closeInput();
  const ChildEnding ending = gnuplot.finish(limitMilliseconds);
  if (ending.timedOut) {
    error = "gnuplot did not finish drawing " + picture.target() + " within " +
            secondsText(limitMilliseconds) + allowLonger;
    return false;
  }
  if (!ending.clean) {
    error = failed + ending.description;
    return false;
  }
  if (sent != Transfer::complete) {
    error = failed + "it stopped reading";
    return false;
  }
  const std::string problem = pngProblem(picture.descriptor());
  if (!problem.empty()) {
    error = failed + problem;
    return false;
  }
  return true;
}
