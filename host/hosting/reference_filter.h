// The DC filter written out plainly, sample by sample, apart from the module:
// what linkhost's validator, the tests, the benchmarks and the fuzz player
// hold a link's output to, bit for bit.
#ifndef ZELM_HOST_HOSTING_REFERENCE_FILTER_H
#define ZELM_HOST_HOSTING_REFERENCE_FILTER_H

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <vector>

constexpr double referenceCoefficient = 0.9912;

// y = (x - x_prev) + y_prev * 0.9912 per channel of an interleaved block of
// 512 samples, with the link's rules for what it never leaves behind
// (subnormals, infinities, a poisoned state).
struct ReferenceFilter {
  static constexpr std::int32_t blockSamples = 512;
  // As many channels as a link's tables have entries.
  static constexpr std::int32_t maxChannels = 10;

  double previousInput[maxChannels] = {};
  double previousOutput[maxChannels] = {};

  // Filters the first `frames` frames of `stride` samples each: the first
  // min(stride, maxChannels) samples of a frame, and only the frames that
  // fit in the block. Nothing happens for no frames or no stride.
  void run(double* samples, std::int32_t frames, std::int32_t stride) {
    if (stride <= 0 || frames <= 0) return;
    const std::int32_t channels = stride < maxChannels ? stride : maxChannels;
    const std::int32_t framesInBlock = blockSamples / stride;
    if (frames > framesInBlock) frames = framesInBlock;
    for (std::int32_t frame = 0; frame < frames; ++frame) {
      for (std::int32_t channel = 0; channel < channels; ++channel) {
        double& sample = samples[frame * stride + channel];
        const double x = sample;
        // Kept apart so that no compiler contracts it into a fused multiply-add.
        volatile double product = previousOutput[channel] * referenceCoefficient;
        double y = (x - previousInput[channel]) + product;
        if (std::fabs(y) < DBL_MIN) y = 0.0;
        if (std::isinf(y)) y = y > 0 ? DBL_MAX : -DBL_MAX;
        previousInput[channel] = x;
        previousOutput[channel] = y;
        sample = y;
      }
    }
    for (std::int32_t channel = 0; channel < channels; ++channel) {
      double& in = previousInput[channel];
      double& out = previousOutput[channel];
      if (!std::isfinite(in) || !std::isfinite(out)) in = out = 0.0;
      if (std::fabs(in) < DBL_MIN) in = 0.0;
      if (std::fabs(out) < DBL_MIN) out = 0.0;
    }
  }

  // A stereo block, as a link treats it.
  void run(std::vector<double>& block, std::int32_t frames) {
    run(block.data(), frames, 2);
  }
};

#endif
