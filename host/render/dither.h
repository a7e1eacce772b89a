// The reduction of the chain's 64-bit float samples to integer PCM, with
// triangular (TPDF) dither or without.
#ifndef ZELM_HOST_RENDER_DITHER_H
#define ZELM_HOST_RENDER_DITHER_H

#include <cstddef>
#include <cstdint>
#include <vector>

// Dither values in LSB: each the sum of two independent values uniform over
// [-0.5, 0.5), so triangular over [-1, 1) with a mean of 0 and a variance of
// 1/6. Each channel draws from a sequence of its own, and the sequences
// depend on the seed alone: the same render dithers the same way.
class TpdfDither {
 public:
  static constexpr std::uint64_t defaultSeed = 0x5EED5EED5EED5EEDu;

  explicit TpdfDither(int channels, std::uint64_t seed = defaultSeed);
  double next(int channel);

 private:
  double uniform(int channel);

  std::vector<std::uint64_t> states;
};

// Interleaved samples to integer PCM of `bits` (16, 24 or 32) bits, on the
// grid whose full scale is 2^(bits-1), the values as they are (not shifted
// to the top of an int32). What lies at or beyond the largest or smallest
// value becomes that value; the rest is rounded to the nearest, after the
// dither is added. A sample already on the grid has nothing to lose and is
// kept exactly, so that silence stays silent and samples that came in at the
// output's width pass unchanged; its dither value is drawn all the same, so
// that a sample's dither depends on its place in the stream alone.
class PcmQuantiser {
 public:
  PcmQuantiser(int bits, bool dithered, int channels = 2,
               std::uint64_t seed = TpdfDither::defaultSeed);
  void convert(const double* samples, std::size_t count, std::int32_t* values);
  int bits() const { return bitCount; }

 private:
  std::int32_t converted(double sample, double ditherLsb) const;

  int bitCount;
  bool dithered;
  int channels;
  int channel = 0;  // of the next sample
  double fullScale;
  TpdfDither dither;
};

#endif
