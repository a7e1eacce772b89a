/*
 * Keeps a running outline of a stream in bounded memory. Frames extend the last column until it
 * holds the current width; when the columns run out, neighbours are merged, the width doubles and
 * filling goes on from the freed half.
 */
#include "host/render/waveform_envelope.h"

#include <algorithm>

namespace {

// Strict comparisons keep the earlier position when two extremes are equal, so the arguments must
// come in time order.
Extremes merged(const Extremes& earlier, const Extremes& later) {
  Extremes both = earlier;
  if (later.lowest < both.lowest) {
    both.lowest = later.lowest;
    both.lowestAt = later.lowestAt;
  }
  if (later.highest > both.highest) {
    both.highest = later.highest;
    both.highestAt = later.highestAt;
  }
  return both;
}

}  // namespace

// An odd limit is rounded down and anything under 2 becomes 2: 7 gives 6, 0 gives 2.
WaveformEnvelope::WaveformEnvelope(std::size_t columnLimit)
    : limit(std::max<std::size_t>(2, columnLimit & ~std::size_t(1))) {
  kept.reserve(limit);
}

void WaveformEnvelope::add(const double* before, const double* after,
                           std::size_t frames) {
  for (std::size_t frame = 0; frame < frames; ++frame, ++total) {
    const double samples[envelopeTraces] = {before[2 * frame], before[2 * frame + 1],
                                            after[2 * frame], after[2 * frame + 1]};
    // With a limit of 4, frame 4 finds four full columns, merges them into two of 2 frames, and
    // opens a third.
    if (kept.empty() || kept.back().frames == framesPerColumn) {
      // After a merge every column is full, so the frame starts one anyway.
      if (kept.size() == limit) mergePairs();
      EnvelopeColumn column;
      column.first = total;
      column.frames = 1;
      for (int trace = 0; trace < envelopeTraces; ++trace)
        column.traces[trace] = {samples[trace], samples[trace], total, total};
      kept.push_back(column);
      continue;
    }
    EnvelopeColumn& column = kept.back();
    for (int trace = 0; trace < envelopeTraces; ++trace)
      column.traces[trace] =
          merged(column.traces[trace], {samples[trace], samples[trace], total, total});
    ++column.frames;
  }
}

void WaveformEnvelope::mergePairs() {
  // The limit is even, so every column has a neighbour, and each pair makes
  // one full column of twice the frames.
  for (std::size_t pair = 0; pair < kept.size() / 2; ++pair) {
    const EnvelopeColumn& earlier = kept[2 * pair];
    const EnvelopeColumn& later = kept[2 * pair + 1];
    // Built apart because for pair 0 the target is also `earlier`.
    EnvelopeColumn column;
    column.first = earlier.first;
    column.frames = earlier.frames + later.frames;
    for (int trace = 0; trace < envelopeTraces; ++trace)
      column.traces[trace] = merged(earlier.traces[trace], later.traces[trace]);
    kept[pair] = column;
  }
  kept.resize(kept.size() / 2);
  framesPerColumn *= 2;
}
