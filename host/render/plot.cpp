/*
 * Records a stretch of a render before and after the link's treatment and has gnuplot draw it as a
 * PNG. plotWindow picks the frames; PlotRecorder takes the render block by block, keeping an
 * envelope for the waveform and feeding two spectra, with the DC filter's settling held apart;
 * plotScript turns this into one script that carries its own data. drawPlot passes it to
 * runPlotter, which pipes it to gnuplot and checks the picture before calling it drawn. The
 * recorder places each block by a running position, so blocks must come in order and without gaps.
 */
#include "host/render/plot.h"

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

#include "host/render/filter_response.h"
#include "host/render/response.h"
#include "host/system/interruption.h"
#include "host/system/subprocess.h"

namespace {

// Ten significant digits, so that a time such as 1234.567891 s keeps its microseconds and
// neighbouring frames stay apart; roughly() gives three, for figures in titles.
std::string number(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.10g", value);
  return text;
}

std::string roughly(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3g", value);
  return text;
}

// The spectrum's stretches on its log scale, and how many bins are drawn
// one by one.
constexpr std::size_t spectrumStretches = 1000;
constexpr std::size_t spectrumBinsDrawnWhole = 8192;

// Rows of time and four columns, before-left, before-right, after-left,
// after-right: one row per frame, or per column of several frames two rows
// at its middle, each trace's lowest and highest sample in the order they
// came.
std::string waveformData(const PlotRecorder& recorder) {
  const double rate = recorder.sampleRate();
  std::string data;
  char line[160];
  for (const EnvelopeColumn& column : recorder.waveform().columns()) {
    double rows[2][envelopeTraces];
    for (int trace = 0; trace < envelopeTraces; ++trace) {
      const Extremes& extremes = column.traces[trace];
      // Decided for each trace by itself, so one row can hold the lowest of one trace and the
      // highest of another. A trace with its highest, 0.5, at frame 3 and its lowest, -0.2, at
      // frame 7 gets 0.5 in the first row and -0.2 in the second.
      const bool lowestFirst = extremes.lowestAt <= extremes.highestAt;
      rows[0][trace] = lowestFirst ? extremes.lowest : extremes.highest;
      rows[1][trace] = lowestFirst ? extremes.highest : extremes.lowest;
    }
    // A column of 4 frames from frame 100 has its middle at 101.5. Both rows get this one time, so
    // the line between them is a vertical stroke from one extreme to the other.
    const double middle = double(column.first) + double(column.frames - 1) / 2.0;
    const double seconds = (double(recorder.firstFrame()) + middle) / rate;
    // A single frame has one value per trace; a second row would only repeat it.
    for (int row = 0; row < (column.frames == 1 ? 1 : 2); ++row) {
      std::snprintf(line, sizeof line, "%.10g %.7g %.7g %.7g %.7g\n", seconds,
                    rows[row][0], rows[row][1], rows[row][2], rows[row][3]);
      data += line;
    }
  }
  return data;
}

// What the spectrum was made from, in two lines of its title: a reader
// must know how coarse the bins are and how many windows were averaged to
// trust a level.
std::string spectrumDescription(const SpectrumAnalysis& analysis, int rate) {
  // The bin width is the rate divided by the window's length: 65536 frames at 44100 Hz give bins
  // of 0.673 Hz.
  const std::string frames = std::to_string(analysis.windowFrames) + " frames (bins of " +
                             roughly(double(rate) / double(analysis.windowFrames)) +
                             " Hz)";
  std::string text = analysis.averages == 1
                         ? "one Hann window of " + frames
                         : std::to_string(analysis.averages) + " Hann windows of " +
                               frames + " averaged";
  std::vector<std::string> notes;
  if (analysis.averages > 1) notes.push_back("50 % overlap");
  // At most one of these three is noted. What was done about the settling goes before the small
  // number of windows, which is mentioned only when the settling played no part.
  if (analysis.settlingSkipped)
    notes.push_back("from " + roughly(double(analysis.firstFrame) / rate) +
                    " s, past the DC filter's settling");
  else if (analysis.settlingIncluded)
    notes.push_back("with the DC filter's settling (too short to leave out)");
  else if (analysis.averages < spectrumFewestAverages)
    notes.push_back("too short a stretch for more windows");
  // The first note starts the title's second line. The backslash and the n reach gnuplot as two
  // characters, and it makes them a line break because the title stands in double quotes.
  for (std::size_t note = 0; note < notes.size(); ++note)
    text += (note == 0 ? "\\n" : ", ") + notes[note];
  return text;
}

// Before: a broad pale line; after: a thin dark one over it, a little
// transparent, so that where a long stretch fills both, both still show.
constexpr const char* beforeStyle = "linecolor rgb '#8DB4E2' linewidth 4";
// gnuplot reads eight digits as #AARRGGBB, where an alpha of 00 is opaque: 40 makes the line a
// quarter transparent.
constexpr const char* afterStyle = "linecolor rgb '#40B01E2E' linewidth 1.5";

}  // namespace

// Turns the seconds of --plot-range into whole frames or, when none is given, takes
// defaultPlotSeconds from the start. A negative `renderFrames` means that the length is not known,
// and then the range is not held against it. `window` is set only on success and `error` only on
// failure.
bool plotWindow(bool rangeGiven, double start, double end, int sampleRate,
                std::int64_t renderFrames, FrameWindow& window, std::string& error) {
  const double rate = sampleRate > 0 ? sampleRate : 1;
  if (!rangeGiven) {
    window.first = 0;
    // Not cut to the render's length: a shorter render simply leaves fewer frames in the recorder,
    // and drawPlot looks at what is really there. Two is the least a line can be drawn through.
    window.count = std::max<std::int64_t>(2, std::int64_t(defaultPlotSeconds * rate));
    return true;
  }
  // Beyond any render, and still exact as a whole number in a double.
  constexpr double farthest = 1e18;
  // Limited while still a double, because converting one beyond the range of int64 is undefined.
  const double firstFrame = std::min(std::round(start * rate), farthest);
  double endFrame = std::min(std::round(end * rate), farthest);
  if (renderFrames >= 0 && firstFrame >= double(renderFrames)) {
    error = rangePastTheEnd(start, renderFrames, sampleRate);
    return false;
  }
  if (renderFrames >= 0) endFrame = std::min(endFrame, double(renderFrames));
  const double count = endFrame - firstFrame;
  // A range can vanish in the rounding: from 1 to 1.00001 s at 44100 Hz both ends become frame
  // 44100, and none is left.
  if (count < 2) {
    error = "--plot-range " + number(start) + ":" + number(end) +
            " holds fewer than two frames at " + std::to_string(sampleRate) + " Hz";
    return false;
  }
  window.first = std::int64_t(firstFrame);
  window.count = std::int64_t(count);
  return true;
}

std::string rangePastTheEnd(double start, std::int64_t renderFrames, int sampleRate) {
  return "--plot-range starts at " + number(start) + " s, past the end of the render (" +
         number(double(renderFrames) / (sampleRate > 0 ? sampleRate : 1)) + " s)";
}

// Without the DC filter nothing has to settle, so the spectrum may use the stretch from its first
// frame.
std::int64_t settlingFrames(bool dcFilter) {
  return dcFilter ? dcFilterSettleSamples(settleFraction) : 0;
}

PlotRecorder::PlotRecorder(int sampleRate, FrameWindow drawn, std::int64_t settleFrames)
    : rate(sampleRate),
      window(drawn),
      settleEnd(std::max<std::int64_t>(0, settleFrames)),
      envelope(waveFramesDrawnWhole) {
  // The frames left for the spectra once the settling is taken off: a window of 10000 frames from
  // 0 with settling up to frame 522 leaves 9478. Both spectra get the same length, so their bins
  // match.
  const std::int64_t planned =
      window.first + window.count - std::max(window.first, settleEnd);
  // A stretch too short for the shortest window is analysed when it ends.
  const std::size_t length = std::max(spectrumShortestWindow, spectrumWindowFor(planned));
  for (auto& spectrum : spectra) spectrum = std::make_unique<StreamSpectrum>(length);
}

void PlotRecorder::addBlock(const double* before, const double* after,
                            std::int32_t frames) {
  const std::int64_t blockEnd = position + frames;
  // The part of the block that lies in the window. With a window of frames 1000 to 2999 and a
  // block of 1024 frames at position 512, this is 1000 up to 1536, which starts 488 frames, or 976
  // interleaved samples, into the block.
  const std::int64_t from = std::max(position, window.first);
  const std::int64_t to = std::min(blockEnd, window.first + window.count);
  if (from < to) {
    const std::size_t offset = std::size_t(from - position) * 2;
    envelope.add(before + offset, after + offset, std::size_t(to - from));
    analyse(before + offset, after + offset, to - from, from);
  }
  // Moves on even if the block lay outside the window; the next block's place depends on it.
  position = blockEnd;
}

// Splits the piece at settleEnd. Frames before it are kept as they are, so that spectrum() can
// still fall back on them if too little follows; the rest goes to the spectra, index 0 for the
// signal before the treatment and 1 for the one after.
void PlotRecorder::analyse(const double* before, const double* after, std::int64_t frames,
                           std::int64_t firstInRender) {
  // With settleEnd at 522, a piece of 1024 frames from frame 512 has 10 settling frames; one that
  // starts at or past 522 has none.
  const std::int64_t settling =
      std::clamp<std::int64_t>(settleEnd - firstInRender, 0, frames);
  settlingBefore.insert(settlingBefore.end(), before, before + 2 * settling);
  settlingAfter.insert(settlingAfter.end(), after, after + 2 * settling);
  const std::size_t steady = std::size_t(frames - settling);
  spectra[0]->add(before + 2 * settling, steady);
  spectra[1]->add(after + 2 * settling, steady);
}

// Picks the best estimate the recorded frames allow. If the running spectra have completed a
// window, their levels are used as they are. If not, the frames they hold are analysed now with a
// window fitted to their number. When even spectrumShortestWindow is not reached and settling
// frames were kept, those are put back in front. With a fitted length below 2 no levels are filled
// in, and plotScript then leaves the spectra out.
SpectrumAnalysis PlotRecorder::spectrum() const {
  SpectrumAnalysis analysis;
  const std::int64_t settled = std::max(window.first, settleEnd);
  // The envelope counts all the recorded frames. The settling buffer is interleaved stereo, so
  // half its size is its number of frames.
  const std::int64_t steadyFrames =
      envelope.frames() - std::int64_t(settlingBefore.size() / 2);
  analysis.firstFrame = settled;
  analysis.frames = steadyFrames;
  analysis.settlingSkipped = settleEnd > window.first;
  if (spectra[0]->averages() > 0) {
    analysis.windowFrames = spectra[0]->windowFrames();
    analysis.averages = spectra[0]->averages();
    // The columns run before-left, before-right, after-left, after-right: column 2 is spectrum 1,
    // channel 0.
    for (int column = 0; column < 4; ++column)
      analysis.levels[column] = spectra[column / 2]->levels(column % 2);
    return analysis;
  }
  // Fewer frames than one planned window: all of them are held.
  const bool withSettling =
      steadyFrames < std::int64_t(spectrumShortestWindow) && !settlingBefore.empty();
  if (withSettling) {
    analysis.firstFrame = window.first;
    analysis.frames = envelope.frames();
    analysis.settlingSkipped = false;
    analysis.settlingIncluded = true;
  }
  const std::size_t length = spectrumWindowFor(analysis.frames);
  if (length < 2) return analysis;
  for (int stream = 0; stream < 2; ++stream) {
    StreamSpectrum estimate(length);
    // The settling goes in first because it was rendered first; the held frames carry straight on
    // from it, so the window runs over an unbroken signal.
    if (withSettling) {
      const std::vector<double>& settling = stream == 0 ? settlingBefore : settlingAfter;
      estimate.add(settling.data(), settling.size() / 2);
    }
    const std::vector<double>& held = spectra[stream]->heldFrames();
    estimate.add(held.data(), held.size() / 2);
    for (int channel = 0; channel < 2; ++channel)
      analysis.levels[2 * stream + channel] = estimate.levels(channel);
    analysis.windowFrames = length;
    analysis.averages = estimate.averages();
  }
  return analysis;
}

// Thins the levels to what a log axis can show. Bin 0 is left out, as 0 Hz has no place on such an
// axis. Up to spectrumBinsDrawnWhole bins each becomes a point; beyond that, neighbours in the
// same one of the equal stretches of the log scale share a point at the loudest level, so that a
// narrow peak is not lost.
std::vector<SpectrumPoint> drawnSpectrum(const std::vector<double>& levels,
                                         double binHertz) {
  if (levels.size() < 2) return {};
  const std::size_t bins = levels.size() - 1;  // above 0 Hz, up to half the rate
  std::vector<SpectrumPoint> points;
  if (bins <= spectrumBinsDrawnWhole) {
    for (std::size_t bin = 1; bin <= bins; ++bin)
      points.push_back({double(bin) * binHertz, levels[bin]});
    return points;
  }
  const double logBins = std::log(double(bins));
  // Of 65536 bins, bin 1 falls in stretch 0 and bin 2 in stretch 62, so low bins stay single;
  // towards the top, where bins crowd together on the scale, one stretch takes in many.
  auto stretchOf = [&](std::size_t bin) {
    return std::size_t(std::log(double(bin)) / logBins * double(spectrumStretches));
  };
  for (std::size_t first = 1; first <= bins;) {
    std::size_t last = first;
    double loudest = levels[first];
    while (last + 1 <= bins && stretchOf(last + 1) == stretchOf(first))
      loudest = std::max(loudest, levels[++last]);
    // The geometric mean is the middle on a log axis: bins 100 and 400 would meet at 200, not 250.
    points.push_back({std::sqrt(double(first) * double(last)) * binHertz, loudest});
    first = last + 1;
  }
  return points;
}

// Builds the whole script: two data blocks, then for each channel a waveform panel on the left
// and, if there are levels, a spectrum panel on the right. `treatment` is put between single
// quotes as it stands, so it must not hold one itself.
std::string plotScript(const PlotRecorder& recorder, const std::string& treatment) {
  const double rate = recorder.sampleRate();
  const double start = double(recorder.firstFrame()) / rate;
  const double end = double(recorder.firstFrame() + recorder.frames()) / rate;

  const SpectrumAnalysis analysis = recorder.spectrum();
  // An analysis without levels has a window of 0 frames; the 1 avoids dividing by it, and no point
  // is then placed with the result.
  const double binHertz = rate / double(std::max<std::size_t>(1, analysis.windowFrames));
  std::vector<SpectrumPoint> spectra[4];
  double loudest = spectrumFloorDb;
  for (int column = 0; column < 4; ++column) {
    spectra[column] = drawnSpectrum(analysis.levels[column], binHertz);
    for (const SpectrumPoint& point : spectra[column])
      loudest = std::max(loudest, point.decibels);
  }
  // All four columns come from windows of one length, so they have the same points, and the first
  // column's size and frequencies stand for the others.
  const bool withSpectra = !spectra[0].empty();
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
      std::max(std::ceil((loudest + 5.0) / 10.0) * 10.0, spectrumFloorDb + 120.0);
  // Without spectra 1 and 2 are mere fillers: the panels that would use them are skipped.
  const double lowestFrequency = withSpectra ? spectra[0].front().hertz : 1.0;
  const double highestFrequency = withSpectra ? spectra[0].back().hertz : 2.0;

  // noenhanced makes gnuplot print underscores, carets and braces in the titles as they are
  // instead of reading them as markup.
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
  // gnuplot's settings last from one plot to the next, so each panel sets afresh the margins,
  // scale, ranges and labels that the panel before it may have changed.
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
    // Column 1 of the data is the time, so the left channel is drawn from columns 2 and 4 and the
    // right one from 3 and 5.
    std::snprintf(line, sizeof line,
                  "plot $wave using 1:%d with lines %s title '%s', \\\n"
                  "  $wave using 1:%d with lines %s title '%s'\n",
                  2 + channel, beforeStyle, "before: the sum into the link", 4 + channel,
                  afterStyle,
                  ("after: the output of the link (" + treatment + ")").c_str());
    script += line;
    // The heading and the key are placed on the screen, not in a panel; left set, they would be
    // drawn again with each later plot.
    if (channel == 0) script += "unset label 1\nunset key\n";
    if (!withSpectra) continue;

    script += channel == 1 ? "set xlabel 'frequency (Hz)'\n" : "unset xlabel\n";
    script += "set lmargin at screen 0.68\nset rmargin at screen 0.98\n";
    script += "set logscale x 10\nset format x '%g'\nset xrange [" +
              number(lowestFrequency) + ":" + number(highestFrequency) + "]\n";
    // A loudest point of -3 dB gives ceil(0.2) * 10 = 10, so the axis runs from -110 to 10, unless
    // the lower limit on `top` lies higher still.
    script += "set yrange [" + number(top - 120.0) + ":" + number(top) +
              "]\nset ylabel 'level (dBFS: a sine of amplitude 1 reads 0 dB)'\n";
    script += std::string("set title \"") + channels[channel] + " channel, spectrum\\n" +
              spectrumDescription(analysis, recorder.sampleRate()) + "\"\n";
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

// Widened before the shift, as a byte of 0x80 or more moved up by 24 would not fit a signed int.
std::uint32_t bigEndian32(const unsigned char* bytes) {
  return std::uint32_t(bytes[0]) << 24 | std::uint32_t(bytes[1]) << 16 |
         std::uint32_t(bytes[2]) << 8 | std::uint32_t(bytes[3]);
}

// The CRC-32 that PNG puts after each chunk, taken a byte at a time. The table is made once, on
// the first call; the register starts with all bits set and is inverted at the end.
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
  // Checked before the buffer is allocated, so that a runaway output is not loaded into memory.
  if (status.st_size > largest) return "it wrote more than a plot can be";
  std::vector<unsigned char> bytes(std::size_t(status.st_size));
  // pread starts at byte 0 wherever writing left the file's offset, and does not move it.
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
    // A chunk is 4 bytes of length, 4 of type, the data and 4 of CRC, so even an empty one takes
    // 12. `at` moves only by lengths already checked against what is left, so it cannot pass the
    // end and the subtraction cannot wrap.
    if (bytes.size() - at < 12) return cut;
    const std::uint32_t length = bigEndian32(&bytes[at]);
    if (length > bytes.size() - at - 12) return cut;
    const std::string type(reinterpret_cast<const char*>(&bytes[at + 4]), 4);
    if (at == 8 && (type != "IHDR" || length != 13))
      return "the PNG it wrote does not start with its header";
    // The CRC covers the type and the data but not the length field, hence length + 4 bytes from
    // at + 4.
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
  // plotWindow may have granted more than the render delivered, so the frames actually recorded
  // are counted here.
  if (recorder.frames() < 2) {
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
  // The end of its input is what tells gnuplot that the script is over; with the pipe left open it
  // would wait for more commands until the limit ran out.
  gnuplot.closeInput();
  const ChildEnding ending = gnuplot.finish(limitMilliseconds);
  if (ending.timedOut) {
    error = "gnuplot did not finish drawing " + picture.target() + " within " +
            secondsText(limitMilliseconds) + allowLonger;
    return false;
  }
  // Told before a transfer that broke off: a gnuplot that dies on an error also stops reading, and
  // how it ended says more than the broken pipe does.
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
  // If fstat fails the buffer stays empty, and the next test reports that together with a failed
  // read.
  if (fstat(drawn, &status) == 0) bytes.resize(std::size_t(status.st_size));
  if (bytes.empty() || pread(drawn, bytes.data(), bytes.size(), 0) != status.st_size) {
    error = failed + "the picture cannot be read back";
    return false;
  }
  // No time limit here: the picture is finished, and how fast it is taken depends on whoever reads
  // the stream.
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
  // The copy starts only if the drawing passed its checks, so a reader of the stream never
  // receives part of a picture that gnuplot failed to complete.
  const bool copied =
      drawWithPlotter(plotter, script, picture, drawn, limitMilliseconds, error) &&
      copyPicture(drawn, picture, error);
  // Reached whether or not the two steps succeeded, so the descriptor is not left open on a
  // failure.
  close(drawn);
  return copied;
}
