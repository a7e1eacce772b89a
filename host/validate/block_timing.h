// How long a module's blocks take, one block at a time, set against the
// real-time budget of a block: the time its frames last at a sample rate.
#ifndef ZELM_HOST_VALIDATE_BLOCK_TIMING_H
#define ZELM_HOST_VALIDATE_BLOCK_TIMING_H

#include <cstdint>
#include <string>
#include <vector>

// The spread of a run's block times, in nanoseconds: each percentile is the
// time at its nearest rank (the smallest time that at least that share of
// the blocks took no longer than), so every figure is a block's own time.
struct BlockTimeSpread {
  std::int64_t blocks = 0;
  std::int64_t median = 0;
  std::int64_t p99 = 0;
  std::int64_t p999 = 0;
  std::int64_t max = 0;
};

// Of at least one time; reorders `times`.
BlockTimeSpread spreadOf(std::vector<std::int64_t>& times);

// The time `frames` last at `rate`, to the nearest nanosecond.
std::int64_t budgetNanoseconds(std::int32_t frames, int rate);

// Nanoseconds as microseconds to about three significant digits ("0.812",
// "14.2", "5805"), and a share of a budget as a percentage ("0.014").
std::string microsecondsText(double nanoseconds);
std::string percentText(double share);

#endif
