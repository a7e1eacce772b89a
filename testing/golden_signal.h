// The filter's golden data: a pseudo-random signal, and the reference filter
// that computes what the link must make of it bit for bit.
#ifndef ZELM_TESTING_GOLDEN_SIGNAL_H
#define ZELM_TESTING_GOLDEN_SIGNAL_H

#include <cstdint>
#include <vector>

#include "host/hosting/reference_filter.h"

// A block of samples (as many as the reference filter's block holds) around
// `offset`, uniform in [offset - 1, offset + 1), from a xorshift generator
// whose `state` carries over from block to block.
inline std::vector<double> pseudoRandomBlock(std::uint64_t& state, double offset) {
  std::vector<double> block(ReferenceFilter::blockSamples);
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
