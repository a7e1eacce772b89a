/*
 * Averages Hann-windowed power spectra over a stream as it arrives. add gathers frames in `held`
 * until a window is full, analyseHeldWindow adds each channel's power to its sums, and the older
 * half is then dropped so that the next window overlaps. levels turns the sums into dB without
 * changing them, so it may be called between any two calls of add.
 */
#include "host/render/stream_spectrum.h"

#include <algorithm>
#include <cmath>

// 1024 frames in windows of 512 give a hop of 256 and 512 / 256 + 1 = 3 windows.
std::int64_t spectrumAverages(std::int64_t frames, std::size_t windowFrames) {
  const std::int64_t length = std::int64_t(windowFrames);
  if (length < 1 || frames < length) return 0;
  const std::int64_t hop = std::max<std::int64_t>(1, length / 2);
  return (frames - length) / hop + 1;
}

std::size_t spectrumWindowFor(std::int64_t frames) {
  if (frames < std::int64_t(spectrumShortestWindow))
    return std::size_t(std::max<std::int64_t>(frames, 0));
  // Four averages take 2.5 window lengths: 44100 frames give only one at 32768, but four at 16384,
  // which needs 40960.
  for (std::size_t length = spectrumLongestWindow; length > spectrumShortestWindow;
       length /= 2)
    if (spectrumAverages(frames, length) >= spectrumFewestAverages) return length;
  return spectrumShortestWindow;
}

StreamSpectrum::StreamSpectrum(std::size_t windowFrames) : length(windowFrames) {
  // A window of one frame would have a hop of 0, and add would loop without ever making room. With
  // `plan` left null, add returns at once.
  if (length < 2) return;
  held.reserve(2 * length);
  constexpr double pi = 3.14159265358979323846;
  hann.resize(length);
  for (std::size_t frame = 0; frame < length; ++frame) {
    hann[frame] = 0.5 - 0.5 * std::cos(2.0 * pi * double(frame) / double(length));
    hannSum += hann[frame];
  }
  for (std::vector<double>& bins : power) bins.assign(length / 2 + 1, 0.0);
  windowed = fftw_alloc_real(length);
  transform = fftw_alloc_complex(length / 2 + 1);
  if (windowed != nullptr && transform != nullptr)
    plan = fftw_plan_dft_r2c_1d(int(length), windowed, transform, FFTW_ESTIMATE);
}

StreamSpectrum::~StreamSpectrum() {
  if (plan != nullptr) fftw_destroy_plan(plan);
  fftw_free(transform);
  fftw_free(windowed);
}

void StreamSpectrum::add(const double* stereo, std::size_t frames) {
  if (plan == nullptr) return;
  const std::size_t hop = length / 2;
  while (frames > 0) {
    const std::size_t room = length - held.size() / 2;
    const std::size_t taken = std::min(room, frames);
    held.insert(held.end(), stereo, stereo + 2 * taken);
    stereo += 2 * taken;
    frames -= taken;
    if (held.size() / 2 < length) break;
    analyseHeldWindow();
    held.erase(held.begin(), held.begin() + std::ptrdiff_t(2 * hop));
  }
}

void StreamSpectrum::analyseHeldWindow() {
  for (int channel = 0; channel < 2; ++channel) {
    for (std::size_t frame = 0; frame < length; ++frame)
      windowed[frame] = held[2 * frame + std::size_t(channel)] * hann[frame];
    fftw_execute(plan);
    std::vector<double>& bins = power[channel];
    for (std::size_t bin = 0; bin < bins.size(); ++bin)
      bins[bin] +=
          transform[bin][0] * transform[bin][0] + transform[bin][1] * transform[bin][1];
  }
  ++windows;
}

std::vector<double> StreamSpectrum::levels(int channel) const {
  if (windows == 0) return {};
  const std::vector<double>& bins = power[channel];
  std::vector<double> decibels(bins.size());
  for (std::size_t bin = 0; bin < bins.size(); ++bin) {
    // A bin at 0 Hz or at half the rate has no mirror image to fold in.
    const bool unfolded = bin == 0 || bin * 2 == length;
    // A sine of amplitude 1 on a bin has the magnitude hannSum / 2 there, so 2 / hannSum brings it
    // to 1, which is 0 dB.
    const double scale = (unfolded ? 1.0 : 2.0) / hannSum;
    const double level = bins[bin] / double(windows) * scale * scale;
    decibels[bin] = level > 0.0 ? std::max(spectrumFloorDb, 10.0 * std::log10(level))
                                : spectrumFloorDb;
  }
  return decibels;
}
