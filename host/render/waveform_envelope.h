// The outline of a stretch of the render as a plot draws it: for each of a
// bounded number of columns of consecutive frames, the lowest and highest
// sample of each trace (before and after the link, left and right), with
// where each lay. It runs while the render streams and holds the same
// memory for a second as for an hour.
#ifndef ZELM_HOST_RENDER_WAVEFORM_ENVELOPE_H
#define ZELM_HOST_RENDER_WAVEFORM_ENVELOPE_H

#include <cstddef>
#include <cstdint>
#include <vector>

// The traces, in the order of a column's extremes.
constexpr int envelopeTraces = 4;  // before left, before right, after left, after right

struct Extremes {
  double lowest = 0.0;
  double highest = 0.0;
  std::int64_t lowestAt = 0;  // frames from the stretch's start; the first of equals
  std::int64_t highestAt = 0;
};

struct EnvelopeColumn {
  std::int64_t first = 0;  // frames from the stretch's start
  std::int64_t frames = 0;
  Extremes traces[envelopeTraces];
};

class WaveformEnvelope {
 public:
  // Up to `columnLimit` (even, at least 2) columns. Each column starts as
  // one frame; when the limit is reached, neighbours merge in pairs and each
  // column from then on takes twice as many frames. So up to `columnLimit`
  // frames every sample is kept, and past it there are always more than
  // columnLimit / 2 columns.
  explicit WaveformEnvelope(std::size_t columnLimit);

  // The next `frames` frames, interleaved stereo before and after the link.
  void add(const double* before, const double* after, std::size_t frames);

  const std::vector<EnvelopeColumn>& columns() const { return kept; }
  std::int64_t frames() const { return total; }

 private:
  void mergePairs();

  std::size_t limit;
  std::int64_t framesPerColumn = 1;
  std::int64_t total = 0;
  std::vector<EnvelopeColumn> kept;
};

#endif
