/*
 * Reduces a run's block times to a few ranked figures, and words durations and budget shares for a
 * report.
 */
#include "host/validate/block_timing.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace {

// The time at nearest rank ceil(share × blocks).
std::int64_t atRank(std::vector<std::int64_t>& times, std::int64_t perThousand) {
  const std::int64_t count = std::int64_t(times.size());
  // Adding 999 rounds the division up: the median of 5 times is (2500 + 999) / 1000 = rank 3.
  // Ranks start at 1, iterators at 0.
  const std::int64_t rank = std::max<std::int64_t>(1, (count * perThousand + 999) / 1000);
  const auto at = times.begin() + (rank - 1);
  std::nth_element(times.begin(), at, times.end());
  return *at;
}

// About three significant digits, never in exponent form, at most three
// decimals.
std::string threeDigits(double value) {
  // Decimals are chosen before rounding, so 9.999 prints as "10.00".
  const int decimals = value >= 100 ? 0 : value >= 10 ? 1 : value >= 1 ? 2 : 3;
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

}  // namespace

BlockTimeSpread spreadOf(std::vector<std::int64_t>& times) {
  BlockTimeSpread spread;
  spread.blocks = std::int64_t(times.size());
  spread.median = atRank(times, 500);
  spread.p99 = atRank(times, 990);
  spread.p999 = atRank(times, 999);
  spread.max = *std::max_element(times.begin(), times.end());
  return spread;
}

std::int64_t budgetNanoseconds(std::int32_t frames, int rate) {
  // 480 frames at 48000 last 10000000 ns. Computing in double keeps the product from overflowing
  // an integer.
  return std::llround(double(frames) * 1e9 / rate);
}

std::string microsecondsText(double nanoseconds) {
  return threeDigits(nanoseconds / 1000);
}

std::string percentText(double share) { return threeDigits(share * 100); }
