#include "host/render/dither.h"

#include <cmath>

namespace {

// splitmix64: small, fast and the same on every platform, which the
// standard library's distributions are not.
std::uint64_t nextState(std::uint64_t& state) {
  state += 0x9E3779B97F4A7C15u;
  std::uint64_t z = state;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
  return z ^ (z >> 31);
}

}  // namespace

TpdfDither::TpdfDither(int channels, std::uint64_t seed) {
  // Each channel's sequence starts from a state of its own, itself drawn
  // from the seed's sequence.
  std::uint64_t seeding = seed;
  for (int i = 0; i < channels; ++i) states.push_back(nextState(seeding));
}

double TpdfDither::uniform(int channel) {
  // The top 53 bits, a double's precision: [0, 1) - 0.5.
  return double(nextState(states[std::size_t(channel)]) >> 11) * 0x1.0p-53 - 0.5;
}

double TpdfDither::next(int channel) { return uniform(channel) + uniform(channel); }

PcmQuantiser::PcmQuantiser(int bits, bool dithered, int channels, std::uint64_t seed)
    : bitCount(bits),
      dithered(dithered),
      channels(channels),
      fullScale(double(std::int64_t(1) << (bits - 1))),
      dither(channels, seed) {}

void PcmQuantiser::convert(const double* samples, std::size_t count,
                           std::int32_t* values) {
  for (std::size_t i = 0; i < count; ++i) {
    const double ditherLsb = dithered ? dither.next(channel) : 0.0;
    values[i] = converted(samples[i], ditherLsb);
    channel = channel + 1 == channels ? 0 : channel + 1;
  }
}

std::int32_t PcmQuantiser::converted(double sample, double ditherLsb) const {
  double scaled = sample * fullScale;
  if (std::isnan(scaled)) return 0;
  if (scaled != std::nearbyint(scaled)) scaled += ditherLsb;
  // As libsndfile converts with clipping on.
  if (scaled >= fullScale - 1) return std::int32_t(fullScale - 1);
  if (scaled <= -fullScale) return std::int32_t(-fullScale);
  return std::int32_t(std::llrint(scaled));
}
