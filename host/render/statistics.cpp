/*
 * Keeps running sums, the peak and a clipping count per channel, from which mean and RMS are
 * worked out on demand, 0 for an empty stream.
 */
#include "host/render/statistics.h"

#include <cmath>

void ChannelStatistics::add(double sample) {
  sum += sample;
  sumOfSquares += static_cast<long double>(sample) * sample;
  const double magnitude = std::fabs(sample);
  // A NaN sample becomes the peak and stays it, since nothing compares greater than NaN.
  if (magnitude > largest || std::isnan(magnitude)) largest = magnitude;
  // Negated so that NaN counts too; exactly 1.0 does not.
  if (!(magnitude <= 1.0)) ++clipped;
  ++count;
}

double ChannelStatistics::mean() const {
  return count > 0 ? static_cast<double>(sum / count) : 0.0;
}

double ChannelStatistics::rms() const {
  return count > 0 ? static_cast<double>(std::sqrt(sumOfSquares / count)) : 0.0;
}

void StereoStatistics::addBlock(const double* stereo, std::int32_t frames) {
  for (std::int32_t frame = 0; frame < frames; ++frame) {
    channels[0].add(stereo[2 * frame]);
    channels[1].add(stereo[2 * frame + 1]);
  }
}
