// The dither a reduction to integer PCM adds: triangular over +-1 LSB, white,
// independent per channel and the same on every run; and the reduction
// without it, rounded and clipped as libsndfile does.
#include "host/render/dither.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

namespace {

constexpr int sampleCount = 400000;

std::vector<double> ditherValues(TpdfDither& dither, int channel, int count) {
  std::vector<double> values(std::size_t(count), 0.0);
  for (double& value : values) value = dither.next(channel);
  return values;
}

double mean(const std::vector<double>& values) {
  double sum = 0;
  for (const double value : values) sum += value;
  return sum / double(values.size());
}

// The normalised correlation of `a` with `b` shifted by `lag`.
double correlation(const std::vector<double>& a, const std::vector<double>& b,
                   std::size_t lag) {
  const double meanA = mean(a), meanB = mean(b);
  double product = 0, squaresA = 0, squaresB = 0;
  for (std::size_t i = 0; i + lag < a.size(); ++i) {
    product += (a[i] - meanA) * (b[i + lag] - meanB);
    squaresA += (a[i] - meanA) * (a[i] - meanA);
    squaresB += (b[i + lag] - meanB) * (b[i + lag] - meanB);
  }
  return product / std::sqrt(squaresA * squaresB);
}

TEST(TpdfDither, IsTriangularOverOneLsbEitherSideAndWhite) {
  TpdfDither dither(2);
  const std::vector<double> left = ditherValues(dither, 0, sampleCount);
  // 40 bins over [-1, 1): each holds the triangle's area over it. The
  // chi-square of 39 degrees of freedom exceeds 80 once in 10^5 runs; a
  // uniform dither of the same range scores in the thousands.
  constexpr int bins = 40;
  std::vector<int> counts(bins, 0);
  for (const double value : left) {
    ASSERT_GE(value, -1.0);
    ASSERT_LT(value, 1.0);
    ++counts[std::size_t(std::floor((value + 1.0) * bins / 2))];
  }
  const auto triangleBelow = [](double x) {  // its area from -1 to x
    return x < 0 ? (1 + x) * (1 + x) / 2 : 1 - (1 - x) * (1 - x) / 2;
  };
  double chiSquare = 0;
  for (int bin = 0; bin < bins; ++bin) {
    const double low = -1.0 + 2.0 * bin / bins, high = low + 2.0 / bins;
    const double expected = sampleCount * (triangleBelow(high) - triangleBelow(low));
    chiSquare += (counts[std::size_t(bin)] - expected) *
                 (counts[std::size_t(bin)] - expected) / expected;
  }
  EXPECT_LT(chiSquare, 80.0);
  EXPECT_NEAR(mean(left), 0.0, 0.005);
  double variance = 0;
  for (const double value : left) variance += value * value;
  EXPECT_NEAR(variance / sampleCount, 1.0 / 6, 0.003);
  // White: no lag is correlated (5 standard errors of a white sequence),
  // and the channels' sequences are unrelated to each other.
  const double bound = 5 / std::sqrt(double(sampleCount));
  for (std::size_t lag = 1; lag <= 64; ++lag)
    EXPECT_LT(std::fabs(correlation(left, left, lag)), bound) << "lag " << lag;
  const std::vector<double> right = ditherValues(dither, 1, sampleCount);
  for (std::size_t lag = 0; lag <= 4; ++lag)
    EXPECT_LT(std::fabs(correlation(left, right, lag)), bound) << "lag " << lag;
}

TEST(TpdfDither, TheSameSeedGivesTheSameValues) {
  TpdfDither first(2), second(2), other(2, 1);
  for (int i = 0; i < 1000; ++i) {
    const double value = first.next(i % 2);
    EXPECT_EQ(value, second.next(i % 2));
    EXPECT_NE(value, other.next(i % 2));
  }
}

TEST(PcmQuantiser, WithoutDitherRoundsToTheNearestAndClipsAtFullScale) {
  struct Case {
    int bits;
    double sample;
    std::int32_t value;
  };
  const Case cases[] = {
      {16, 0.0, 0},
      {16, 0.4 / 32768, 0},
      {16, 0.6 / 32768, 1},
      {16, -1.6 / 32768, -2},
      {16, 1000.5 / 32768, 1000},  // halfway: to the even neighbour
      {16, 1001.5 / 32768, 1002},
      {16, 32766.4 / 32768, 32766},
      {16, 32766.6 / 32768, 32767},
      {16, 1.0, 32767},
      {16, 1.5, 32767},
      {16, -1.0, -32768},
      {16, -1.5, -32768},
      {16, HUGE_VAL, 32767},
      {16, NAN, 0},
      {24, 0.6 / 8388608, 1},
      {24, 1.0, 8388607},
      {24, -1.0, -8388608},
      {32, 0.5, 1073741824},
      {32, 1.0, 2147483647},
      {32, -2.0, -2147483647 - 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.bits) + " bits, " + std::to_string(c.sample));
    PcmQuantiser quantiser(c.bits, false, 1);
    std::int32_t value = -7;
    quantiser.convert(&c.sample, 1, &value);
    EXPECT_EQ(value, c.value);
  }
}

// TPDF dither makes the error's mean and power independent of the signal:
// whatever fraction of an LSB a sample lies off the grid, the error averages
// 0 and its variance is 1/4 LSB^2 (1/12 from the rounding, 1/6 from the
// dither). Rounding alone errs by the fraction itself, every time.
TEST(PcmQuantiser, DitheredErrorHasTheSameMeanAndPowerAtEveryLevel) {
  for (const double fraction : {0.1, 0.25, 0.5, 0.8}) {
    SCOPED_TRACE(fraction);
    const double level = 1000 + fraction;  // in LSB of 16 bits
    const std::vector<double> samples(std::size_t(sampleCount), level / 32768);
    std::vector<std::int32_t> values(samples.size());
    PcmQuantiser quantiser(16, true, 2);
    quantiser.convert(samples.data(), samples.size(), values.data());
    std::vector<double> errors;
    for (const std::int32_t value : values) {
      errors.push_back(value - level);
      ASSERT_LE(std::fabs(errors.back()), 1.5);
    }
    EXPECT_NEAR(mean(errors), 0.0, 0.005);
    double variance = 0;
    for (const double error : errors) variance += error * error;
    EXPECT_NEAR(variance / double(errors.size()), 0.25, 0.005);
    const double bound = 5 / std::sqrt(double(errors.size()));
    for (std::size_t lag = 1; lag <= 16; ++lag)
      EXPECT_LT(std::fabs(correlation(errors, errors, lag)), bound) << "lag " << lag;
  }
}

TEST(PcmQuantiser, SamplesOnTheGridPassUnchangedAndTheRestDependOnTheirPlaceAlone) {
  // Silence, a step of the grid and full scale are kept as they are.
  const std::vector<double> onGrid = {0.0, 0.0, 1.0 / 32768, -3.0 / 32768, -1.0, -1.0};
  std::vector<std::int32_t> values(onGrid.size());
  PcmQuantiser onGridQuantiser(16, true);
  onGridQuantiser.convert(onGrid.data(), onGrid.size(), values.data());
  EXPECT_EQ(values, (std::vector<std::int32_t>{0, 0, 1, -3, -32768, -32768}));

  // Converted in one piece or in blocks of any size, the same values.
  std::vector<double> ramp;
  for (int i = 0; i < 1000; ++i) ramp.push_back((i * 0.37 - 185) / 8388608);
  std::vector<std::int32_t> whole(ramp.size()), pieces(ramp.size());
  PcmQuantiser wholeQuantiser(24, true), piecesQuantiser(24, true);
  wholeQuantiser.convert(ramp.data(), ramp.size(), whole.data());
  for (std::size_t first = 0; first < ramp.size(); first += 70)
    piecesQuantiser.convert(ramp.data() + first,
                            std::min<std::size_t>(70, ramp.size() - first),
                            pieces.data() + first);
  EXPECT_EQ(whole, pieces);
}

}  // namespace
