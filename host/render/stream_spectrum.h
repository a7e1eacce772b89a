// The spectrum of a stream of stereo frames: Hann
// windows of a fixed length, each half a window after the last, their power
// spectra averaged. It runs while the frames arrive and holds one window's
// frames, however long the stream.
//
// Levels are in dB re full scale, scaled so that a sine of amplitude 1 whose
// frequency lies on a bin reads 0 dB (between two bins, the Hann window's
// scalloping reads it up to 1.42 dB lower). Noise reads the power that falls
// into 1.5 bins, the window's equivalent noise bandwidth, doubled as a
// sine's power is: white noise of RMS s in windows of L frames reads
// 10 log10(6 s^2 / L) in every bin.
#ifndef ZELM_HOST_RENDER_STREAM_SPECTRUM_H
#define ZELM_HOST_RENDER_STREAM_SPECTRUM_H

#include <fftw3.h>

#include <cstddef>
#include <cstdint>
#include <vector>

// The windows a stretch is cut into: powers of two from the shortest, whose
// bins are wide but which still shows a low tone apart from DC, to the
// longest, 0.67 Hz wide at 44.1 kHz. The longest that gives at least
// spectrumFewestAverages averages is taken, so a long stretch gets fine bins and
// a short one enough averages to tame noise.
constexpr std::size_t spectrumShortestWindow = 256;
constexpr std::size_t spectrumLongestWindow = 65536;
constexpr std::int64_t spectrumFewestAverages = 4;

// The floor of a level: silence reads this.
constexpr double spectrumFloorDb = -200.0;

// How many windows of `windowFrames` frames, each half a window after the
// last, fit into `frames` frames.
std::int64_t spectrumAverages(std::int64_t frames, std::size_t windowFrames);

// The window for a stretch of `frames` frames: the longest of the powers of
// two above that gives spectrumFewestAverages averages; else the shortest, as
// often as it fits; else, for fewer frames than the shortest, the whole
// stretch as one window.
std::size_t spectrumWindowFor(std::int64_t frames);

class StreamSpectrum {
 public:
  explicit StreamSpectrum(std::size_t windowFrames);
  ~StreamSpectrum();
  StreamSpectrum(const StreamSpectrum&) = delete;
  StreamSpectrum& operator=(const StreamSpectrum&) = delete;

  // The next `frames` frames of interleaved stereo.
  void add(const double* stereo, std::size_t frames);

  std::size_t windowFrames() const { return length; }
  // The windows averaged so far.
  std::int64_t averages() const { return windows; }
  // The frames held that no window has covered whole yet: before the first
  // window is full, every frame added, in order.
  const std::vector<double>& heldFrames() const { return held; }

  // The level of each bin of `channel`, from 0 Hz to half the rate, at
  // rate / windowFrames() Hz apart; empty before the first window is full.
  std::vector<double> levels(int channel) const;

 private:
  void analyseHeldWindow();

  std::size_t length;
  std::int64_t windows = 0;
  std::vector<double> held;  // at most one window of stereo frames
  std::vector<double> hann;
  double hannSum = 0.0;
  std::vector<double> power[2];  // summed over the windows, per bin
  // Without them (short of memory) nothing is analysed.
  double* windowed = nullptr;
  fftw_complex* transform = nullptr;
  fftw_plan plan = nullptr;
};

#endif
