// The waveform's outline: every frame in one column, each column's extremes
// those of its frames, and no more columns than the limit, however long the
// stream.
#include "host/render/waveform_envelope.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace {

// A pseudo-random sample for each frame and trace, the same on every call.
double sampleOf(std::int64_t frame, int trace) {
  std::uint64_t x = std::uint64_t(frame) * 4 + std::uint64_t(trace) + 1;
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdULL;
  x ^= x >> 33;
  return double(x % 20001) / 10000.0 - 1.0;
}

void feed(WaveformEnvelope& envelope, std::int64_t frames, std::size_t blockFrames) {
  std::vector<double> before, after;
  for (std::int64_t at = 0; at < frames; at += std::int64_t(blockFrames)) {
    const std::size_t count =
        std::size_t(std::min<std::int64_t>(blockFrames, frames - at));
    before.clear();
    after.clear();
    for (std::int64_t frame = at; frame < at + std::int64_t(count); ++frame) {
      before.insert(before.end(), {sampleOf(frame, 0), sampleOf(frame, 1)});
      after.insert(after.end(), {sampleOf(frame, 2), sampleOf(frame, 3)});
    }
    envelope.add(before.data(), after.data(), count);
  }
}

TEST(WaveformEnvelope, KeepsEachColumnsExtremesWithinItsLimit) {
  struct Case {
    std::int64_t frames;
    std::size_t blockFrames;
    std::size_t columns;  // expected
  };
  // Up to the limit every frame is a column of its own; past it the
  // columns merge in pairs, never falling to half the limit or below.
  const std::size_t limit = 100;
  for (const Case c : {Case{37, 256, 37}, Case{100, 7, 100}, Case{101, 7, 51},
                       Case{10007, 256, 79}, Case{200000, 33, 98}}) {
    SCOPED_TRACE(c.frames);
    WaveformEnvelope envelope(limit);
    feed(envelope, c.frames, c.blockFrames);
    EXPECT_EQ(envelope.frames(), c.frames);
    const std::vector<EnvelopeColumn>& columns = envelope.columns();
    ASSERT_EQ(columns.size(), c.columns);
    std::int64_t next = 0;
    for (const EnvelopeColumn& column : columns) {
      ASSERT_EQ(column.first, next);
      ASSERT_GT(column.frames, 0);
      next += column.frames;
      for (int trace = 0; trace < envelopeTraces; ++trace) {
        std::int64_t lowestAt = column.first;
        std::int64_t highestAt = column.first;
        for (std::int64_t frame = column.first; frame < next; ++frame) {
          if (sampleOf(frame, trace) < sampleOf(lowestAt, trace)) lowestAt = frame;
          if (sampleOf(frame, trace) > sampleOf(highestAt, trace)) highestAt = frame;
        }
        const Extremes& extremes = column.traces[trace];
        EXPECT_EQ(extremes.lowest, sampleOf(lowestAt, trace));
        EXPECT_EQ(extremes.highest, sampleOf(highestAt, trace));
        EXPECT_EQ(extremes.lowestAt, lowestAt);
        EXPECT_EQ(extremes.highestAt, highestAt);
      }
    }
    EXPECT_EQ(next, c.frames);
  }
}

}  // namespace
