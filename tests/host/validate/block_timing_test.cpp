// The spread of block times: each figure a block's own time at its nearest
// rank, so that a few slow blocks show in the high percentiles exactly when
// they are more than the share those percentiles leave out.
#include "host/validate/block_timing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

namespace {

// `count` blocks of 1000 ns, of which the last `slow` took 9000 ns, shuffled.
std::vector<std::int64_t> blocksWithSlowOnes(int count, int slow) {
  std::vector<std::int64_t> times(std::size_t(count), 1000);
  std::fill(times.end() - slow, times.end(), 9000);
  std::shuffle(times.begin(), times.end(), std::mt19937(7));
  return times;
}

TEST(BlockTiming, PercentilesAreTheTimesAtTheirNearestRank) {
  struct Case {
    int blocks, slow;
    std::int64_t median, p99, p999, max;
  };
  const Case cases[] = {
      // 10 of 10000 are the 0.1 % that p99.9 leaves out; 11 are not.
      {10000, 10, 1000, 1000, 1000, 9000},
      {10000, 11, 1000, 1000, 9000, 9000},
      {10000, 100, 1000, 1000, 9000, 9000},
      {10000, 101, 1000, 9000, 9000, 9000},
      {10000, 5000, 1000, 9000, 9000, 9000},
      {10000, 5001, 9000, 9000, 9000, 9000},
      // Fewer blocks than the ranks need: the rank rounds up.
      {300, 1, 1000, 1000, 9000, 9000},
      {1, 0, 1000, 1000, 1000, 1000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.slow) + " slow of " + std::to_string(c.blocks));
    std::vector<std::int64_t> times = blocksWithSlowOnes(c.blocks, c.slow);
    const BlockTimeSpread spread = spreadOf(times);
    EXPECT_EQ(spread.blocks, c.blocks);
    EXPECT_EQ(spread.median, c.median);
    EXPECT_EQ(spread.p99, c.p99);
    EXPECT_EQ(spread.p999, c.p999);
    EXPECT_EQ(spread.max, c.max);
  }
}

TEST(BlockTiming, BudgetsAndFiguresReadAsAPersonWritesThem) {
  EXPECT_EQ(budgetNanoseconds(256, 44100), 5804989);
  EXPECT_EQ(budgetNanoseconds(256, 48000), 5333333);
  EXPECT_EQ(budgetNanoseconds(1, 96000), 10417);
  const struct {
    double nanoseconds;
    const char* text;
  } times[] = {{812, "0.812"}, {14230, "14.2"}, {5804989, "5805"}, {3, "0.003"}};
  for (const auto& time : times) EXPECT_EQ(microsecondsText(time.nanoseconds), time.text);
  EXPECT_EQ(percentText(0.00014), "0.014");
  EXPECT_EQ(percentText(3.446), "345");
}

}  // namespace
