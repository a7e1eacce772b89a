#include "host/render/plot.h"

#include <fftw3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "host/system/interruption.h"
#include "host/system/subprocess.h"

namespace {

std::string number(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.10g", value);
  return text;
}

// A waveform of more frames than this is drawn as the lowest and highest
// sample of each of waveStretches stretches: a plot is about 800 pixels
// wide, and more points would only cost gnuplot time.
constexpr std::size_t waveFramesDrawnWhole = 4000;
constexpr std::size_t waveStretches = 2000;

// The spectrum's stretches on its log scale, and how many bins are drawn
// one by one.
constexpr std::size_t spectrumStretches = 1000;
constexpr std::size_t spectrumBinsDrawnWhole = 2000;
constexpr double spectrumFloor = -200.0;

// Rows of time and four columns, before-left, before-right, after-left,
// after-right: one row per frame, or per stretch two rows at its middle,
// each column's lowest and highest sample in the order they came.
std::string waveformData(const PlotRecorder& recorder) {
  const std::vector<double>* streams[2] = {&recorder.before(), &recorder.after()};
  const std::size_t frames = recorder.before().size() / 2;
  const std::size_t stretchFrames =
      frames <= waveFramesDrawnWhole ? 1 : (frames + waveStretches - 1) / waveStretches;
  const double rate = recorder.sampleRate();
  std::string data;
  char line[160];
  for (std::size_t first = 0; first < frames; first += stretchFrames) {
    const std::size_t end = std::min(frames, first + stretchFrames);
    double rows[2][4];
    for (int column = 0; column < 4; ++column) {
      const std::vector<double>& samples = *streams[column / 2];
      const std::size_t channel = std::size_t(column % 2);
      std::size_t lowest = first;
      std::size_t highest = first;
      for (std::size_t frame = first; frame < end; ++frame) {
        if (samples[2 * frame + channel] < samples[2 * lowest + channel]) lowest = frame;
        if (samples[2 * frame + channel] > samples[2 * highest + channel])
          highest = frame;
      }
      rows[0][column] = samples[2 * std::min(lowest, highest) + channel];
      rows[1][column] = samples[2 * std::max(lowest, highest) + channel];
    }
    const double middle = double(first + end - 1) / 2.0;
    const double seconds = (double(recorder.firstFrame()) + middle) / rate;
    for (int row = 0; row < (stretchFrames == 1 ? 1 : 2); ++row) {
      std::snprintf(line, sizeof line, "%.10g %.7g %.7g %.7g %.7g\n", seconds,
                    rows[row][0], rows[row][1], rows[row][2], rows[row][3]);
      data += line;
    }
  }
  return data;
}

// Before: a broad pale line; after: a thin dark one over it, a little
// transparent, so that where a long stretch fills both, both still show.
constexpr const char* beforeStyle = "linecolor rgb '#8DB4E2' linewidth 4";
constexpr const char* afterStyle = "linecolor rgb '#40B01E2E' linewidth 1.5";

}  // namespace

bool plotWindow(bool rangeGiven, double start, double end, int sampleRate,
                std::int64_t renderFrames, FrameWindow& window, std::string& error) {
  const double rate = sampleRate > 0 ? sampleRate : 1;
  if (!rangeGiven) {
    window.first = 0;
    window.count = std::min(
        plotFrameLimit, std::max<std::size_t>(2, std::size_t(defaultPlotSeconds * rate)));
    return true;
  }
  // Beyond any render, and still exact as a whole number in a double.
  constexpr double farthest = 1e18;
  const double firstFrame = std::min(std::round(start * rate), farthest);
  double endFrame = std::min(std::round(end * rate), farthest);
  if (renderFrames >= 0 && firstFrame >= double(renderFrames)) {
    error = rangePastTheEnd(start, renderFrames, sampleRate);
    return false;
  }
  if (renderFrames >= 0) endFrame = std::min(endFrame, double(renderFrames));
  const double count = endFrame - firstFrame;
  const std::string range = "--plot-range " + number(start) + ":" + number(end);
  const std::string atRate = " at " + std::to_string(sampleRate) + " Hz";
  if (count < 2) {
    error = range + " holds fewer than two frames" + atRate;
    return false;
  }
  if (count > double(plotFrameLimit)) {
    error = range + " spans " + number(count) + " frames" + atRate + ", more than the " +
            std::to_string(plotFrameLimit) + " a plot holds (" +
            number(double(plotFrameLimit) / rate) + " s)";
    return false;
  }
  window.first = std::int64_t(firstFrame);
  window.count = std::size_t(count);
  return true;
}

std::string rangePastTheEnd(double start, std::int64_t renderFrames, int sampleRate) {
  return "--plot-range starts at " + number(start) + " s, past the end of the render (" +
         number(double(renderFrames) / (sampleRate > 0 ? sampleRate : 1)) + " s)";
}

PlotRecorder::PlotRecorder(int sampleRate, FrameWindow kept)
    : rate(sampleRate), window(kept) {
  window.count = std::min(window.count, plotFrameLimit);
}

void PlotRecorder::addBlock(const double* before, const double* after,
                            std::int32_t frames) {
  const std::int64_t blockEnd = position + frames;
  const std::int64_t from = std::max(position, window.first);
  const std::int64_t to = std::min(blockEnd, window.first + std::int64_t(window.count));
  if (from < to) {
    const std::size_t begin = std::size_t(from - position) * 2;
    const std::size_t end = std::size_t(to - position) * 2;
    beforeSamples.insert(beforeSamples.end(), before + begin, before + end);
    afterSamples.insert(afterSamples.end(), after + begin, after + end);
  }
  position = blockEnd;
}

std::vector<SpectrumPoint> drawnSpectrum(const std::vector<double>& stereo, int channel,
                                         int sampleRate) {
  const std::size_t frames = stereo.size() / 2;
  const std::size_t bins = frames / 2;  // above 0 Hz, up to half the rate
  if (bins == 0) return {};
  double* windowed = fftw_alloc_real(frames);
  fftw_complex* transform = fftw_alloc_complex(frames / 2 + 1);
  const fftw_plan plan =
      windowed == nullptr || transform == nullptr
          ? nullptr
          : fftw_plan_dft_r2c_1d(int(frames), windowed, transform, FFTW_ESTIMATE);
  if (plan == nullptr) {
    fftw_free(transform);
    fftw_free(windowed);
    return {};
  }
  constexpr double pi = 3.14159265358979323846;
  double windowSum = 0.0;
  for (std::size_t frame = 0; frame < frames; ++frame) {
    const double hann = 0.5 - 0.5 * std::cos(2.0 * pi * double(frame) / double(frames));
    windowed[frame] = stereo[2 * frame + std::size_t(channel)] * hann;
    windowSum += hann;
  }
  fftw_execute(plan);
  auto decibels = [&](std::size_t bin) {
    // A bin at half the rate has no mirror image to fold in.
    const double scale = bin * 2 == frames ? 1.0 : 2.0;
    const double magnitude = std::hypot(transform[bin][0], transform[bin][1]);
    const double amplitude = scale * magnitude / windowSum;
    return amplitude > 0.0 ? std::max(spectrumFloor, 20.0 * std::log10(amplitude))
                           : spectrumFloor;
  };
  const double binHertz = double(sampleRate) / double(frames);
  std::vector<SpectrumPoint> points;
  if (bins <= spectrumBinsDrawnWhole) {
    for (std::size_t bin = 1; bin <= bins; ++bin)
      points.push_back({double(bin) * binHertz, decibels(bin)});
  } else {
    const double logBins = std::log(double(bins));
    auto stretchOf = [&](std::size_t bin) {
      return std::size_t(std::log(double(bin)) / logBins * double(spectrumStretches));
    };
    for (std::size_t first = 1; first <= bins;) {
      std::size_t last = first;
      double loudest = decibels(first);
      while (last + 1 <= bins && stretchOf(last + 1) == stretchOf(first))
        loudest = std::max(loudest, decibels(++last));
      points.push_back({std::sqrt(double(first) * double(last)) * binHertz, loudest});
      first = last + 1;
    }
  }
  fftw_destroy_plan(plan);
  fftw_free(transform);
  fftw_free(windowed);
  return points;
}

std::string plotScript(const PlotRecorder& recorder, const std::string& treatment) {
  const double rate = recorder.sampleRate();
  const std::size_t frames = recorder.before().size() / 2;
  const double start = double(recorder.firstFrame()) / rate;
  const double end = double(recorder.firstFrame() + std::int64_t(frames)) / rate;

  std::vector<SpectrumPoint> spectra[4];
  double loudest = spectrumFloor;
  for (int column = 0; column < 4; ++column) {
    spectra[column] = drawnSpectrum(column < 2 ? recorder.before() : recorder.after(),
                                    column % 2, recorder.sampleRate());
    for (const SpectrumPoint& point : spectra[column])
      loudest = std::max(loudest, point.decibels);
  }
  // All four share their frequencies, or, short of memory, the spectra are
  // left out.
  const bool withSpectra =
      std::all_of(std::begin(spectra), std::end(spectra),
                  [&](const std::vector<SpectrumPoint>& points) {
                    return !points.empty() && points.size() == spectra[0].size();
                  });
  std::string script = "$wave << EOD\n" + waveformData(recorder) + "EOD\n";
  script += "$spectrum << EOD\n";
  char line[512];
  for (std::size_t i = 0; withSpectra && i < spectra[0].size(); ++i) {
    std::snprintf(line, sizeof line, "%.7g %.5g %.5g %.5g %.5g\n", spectra[0][i].hertz,
                  spectra[0][i].decibels, spectra[1][i].decibels, spectra[2][i].decibels,
                  spectra[3][i].decibels);
    script += line;
  }
  script += "EOD\n";
  // 120 dB down from above the loudest point, in steps of 10 dB: a 16-bit
  // file's floor shows, and far below it nothing is worth the height.
  const double top =
      std::max(std::ceil((loudest + 5.0) / 10.0) * 10.0, spectrumFloor + 120.0);
  const double lowestFrequency = withSpectra ? spectra[0].front().hertz : 1.0;
  const double highestFrequency = withSpectra ? spectra[0].back().hertz : 2.0;

  script +=
      "set terminal pngcairo size 1400,860 noenhanced font 'sans,10'\n"
      "set multiplot\n"
      "set grid\n"
      "set xzeroaxis linetype -1\n"
      "set label 1 'Mixing link, before and after its treatment (" +
      treatment + "): " + number(start) + " s to " + number(end) + " s at " +
      std::to_string(recorder.sampleRate()) +
      " Hz' at screen 0.5, 0.975 center font 'sans,12'\n"
      "set key at screen 0.5, 0.935 center center horizontal samplen 5 spacing 1 "
      "width 3\n";
  const char* const channels[2] = {"left", "right"};
  // Screen heights of each channel's row: its bottom and top.
  const double rows[2][2] = {{0.52, 0.86}, {0.08, 0.42}};
  for (int channel = 0; channel < 2; ++channel) {
    std::snprintf(line, sizeof line,
                  "set tmargin at screen %.2f\nset bmargin at screen %.2f\n",
                  rows[channel][1], rows[channel][0]);
    script += line;
    script += channel == 1 ? "set xlabel 'time (s)'\n" : "unset xlabel\n";
    script += "set lmargin at screen 0.06\nset rmargin at screen 0.60\n";
    script += "unset logscale x\nset format x '%g'\nset xrange [" + number(start) + ":" +
              number(end) + "]\nset yrange [*:*]\nset ylabel 'sample value'\n";
    script += std::string("set title '") + channels[channel] + " channel'\n";
    std::snprintf(line, sizeof line,
                  "plot $wave using 1:%d with lines %s title '%s', \\\n"
                  "  $wave using 1:%d with lines %s title '%s'\n",
                  2 + channel, beforeStyle, "before: the sum into the link", 4 + channel,
                  afterStyle,
                  ("after: the output of the link (" + treatment + ")").c_str());
    script += line;
    if (channel == 0) script += "unset label 1\nunset key\n";
    if (!withSpectra) continue;

    script += channel == 1 ? "set xlabel 'frequency (Hz)'\n" : "unset xlabel\n";
    script += "set lmargin at screen 0.68\nset rmargin at screen 0.98\n";
    script += "set logscale x 10\nset format x '%g'\nset xrange [" +
              number(lowestFrequency) + ":" + number(highestFrequency) + "]\n";
    script += "set yrange [" + number(top - 120.0) + ":" + number(top) +
              "]\nset ylabel 'magnitude (dB re full scale)'\n";
    script += std::string("set title '") + channels[channel] +
              " channel, spectrum (Hann window)'\n";
    std::snprintf(line, sizeof line,
                  "plot $spectrum using 1:%d with lines %s notitle, \\\n"
                  "  $spectrum using 1:%d with lines %s notitle\n",
                  2 + channel, beforeStyle, 4 + channel, afterStyle);
    script += line;
  }
  script += "unset multiplot\n";
  return script;
}

namespace {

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
  // More than any plot: not a picture gnuplot meant.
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

std::string findPlotter(std::string& error) {
  const std::string plotter = findProgram("gnuplot");
  if (plotter.empty())
    error = "--plot needs gnuplot, which is not on PATH (Debian's gnuplot-nox package)";
  return plotter;
}

bool drawPlot(const std::string& plotter, const PlotRecorder& recorder,
              const std::string& treatment, PendingFile& picture, int limitMilliseconds,
              std::string& error) {
  if (recorder.before().size() < 4) {
    error = "nothing to plot in " + picture.target() +
            ": the render has fewer than two frames";
    return false;
  }
  return runPlotter(plotter, plotScript(recorder, treatment), picture, limitMilliseconds,
                    error);
}

namespace {

// gnuplot draws into `drawn`, which can be read back from its start.
bool drawWithPlotter(const std::string& plotter, const std::string& script,
                     const PendingFile& picture, int drawn, int limitMilliseconds,
                     std::string& error) {
  // The script arrives on gnuplot's standard input, data and all, and the
  // picture leaves on its standard output: no file name needs quoting.
  ProcessRequest request;
  request.arguments = {plotter};
  request.pipeInput = true;
  request.outputFile = drawn;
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
  const std::string problem = pngProblem(drawn);
  if (!problem.empty()) {
    error = failed + problem;
    return false;
  }
  return true;
}

// The checked picture in `drawn`, copied whole to the stream.
bool copyPicture(int drawn, const PendingFile& picture, std::string& error) {
  const std::string failed =
      "cannot write " +
      (picture.isStandardOutput() ? std::string("to standard output")
                                  : picture.target()) +
      ": ";
  struct stat status {};
  std::vector<char> bytes;
  if (fstat(drawn, &status) == 0) bytes.resize(std::size_t(status.st_size));
  if (bytes.empty() || pread(drawn, bytes.data(), bytes.size(), 0) != status.st_size) {
    error = failed + "the picture cannot be read back";
    return false;
  }
  switch (writeWithin(picture.descriptor(), bytes.data(), bytes.size(), noTimeLimit)) {
    case Transfer::complete:
      return true;
    case Transfer::closed:
      noteBrokenPipe();
      error = failed + std::strerror(EPIPE);
      return false;
    case Transfer::interrupted:
      error = "interrupted while writing " + picture.target();
      return false;
    default:
      error = failed + std::strerror(errno);
      return false;
  }
}

}  // namespace

bool runPlotter(const std::string& plotter, const std::string& script,
                PendingFile& picture, int limitMilliseconds, std::string& error) {
  if (picture.isSeekable())
    return drawWithPlotter(plotter, script, picture, picture.descriptor(),
                           limitMilliseconds, error);
  // A pipe cannot be read back for the picture to be checked, nor an
  // appending file from the picture's start: gnuplot draws into a file of
  // linkhost's own, and only a whole PNG goes on to the stream.
  const int drawn = anonymousFile("linkhost-plot");
  if (drawn < 0) {
    error = "gnuplot could not draw " + picture.target() + ": " + std::strerror(errno);
    return false;
  }
  const bool copied =
      drawWithPlotter(plotter, script, picture, drawn, limitMilliseconds, error) &&
      copyPicture(drawn, picture, error);
  close(drawn);
  return copied;
}
