// Per-channel figures of a stream of stereo blocks: DC mean, RMS, peak and
// how many samples lie beyond full scale.
#ifndef ZELM_HOST_RENDER_STATISTICS_H
#define ZELM_HOST_RENDER_STATISTICS_H

#include <cstdint>

class ChannelStatistics {
 public:
  void add(double sample);
  double mean() const;
  double rms() const;
  double peak() const { return largest; }
  std::int64_t beyondFullScale() const { return clipped; }

 private:
  // Extended precision keeps the mean of a long render exact to the digits shown.
  long double sum = 0.0L;
  long double sumOfSquares = 0.0L;
  double largest = 0.0;
  std::int64_t count = 0;
  std::int64_t clipped = 0;
};

struct StereoStatistics {
  ChannelStatistics channels[2];
  void addBlock(const double* stereo, std::int32_t frames);
};

#endif
