// The filter's golden data: a pseudo-random signal, and the filter written
// out plainly, sample by sample, apart from the module, to compute what the
// link must make of it bit for bit.
#ifndef ZELM_TESTS_GOLDEN_SIGNAL_H
#define ZELM_TESTS_GOLDEN_SIGNAL_H

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <vector>

// y = (x - x_prev) + y_prev * 0.9912 per channel of a stereo block, with the
// link's rules for what it never leaves behind (subnormals, infinities, a
// poisoned state).
struct ReferenceFilter {
  double previousInput[2] = {0.0, 0.0};
  double previousOutput[2] = {0.0, 0.0};

  void run(std::vector<double>& block, int frames) {
    const double coefficient = 0.9912;
    for (int frame = 0; frame < frames; ++frame) {
      for (int channel = 0; channel < 2; ++channel) {
        const double x = block[frame * 2 + channel];
        volatile double product = previousOutput[channel] * coefficient;
        double y = (x - previousInput[channel]) + product;
        if (std::fabs(y) < DBL_MIN) y = 0.0;
        if (std::isinf(y)) y = y > 0 ? DBL_MAX : -DBL_MAX;
        previousInput[channel] = x;
        previousOutput[channel] = y;
        block[frame * 2 + channel] = y;
      }
    }
    for (int channel = 0; channel < 2; ++channel) {
      double& in = previousInput[channel];
      double& out = previousOutput[channel];
      if (!std::isfinite(in) || !std::isfinite(out)) in = out = 0.0;
      if (std::fabs(in) < DBL_MIN) in = 0.0;
      if (std::fabs(out) < DBL_MIN) out = 0.0;
    }
  }
};

// 512 samples around `offset`, uniform in [offset - 1, offset + 1), from a
// xorshift generator whose `state` carries over from block to block.
inline std::vector<double> pseudoRandomBlock(std::uint64_t& state, double offset) {
  std::vector<double> block(512);
  for (double& sample : block) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    sample = offset + double(state >> 11) / double(1ull << 53) * 2.0 - 1.0;
  }
  return block;
}

constexpr std::uint64_t goldenSeed = 0x9E3779B97F4A7C15ull;

#endif
