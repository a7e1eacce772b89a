// A progress bar on standard error, for renders long enough to wait for:
// it appears only on a terminal and only once a render has taken half a
// second, and it is wiped when the render ends.
#ifndef ZELM_HOST_PROGRESS_H
#define ZELM_HOST_PROGRESS_H

#include <chrono>
#include <cstdint>

class ProgressBar {
 public:
  // `totalFrames` is the render's expected length, 0 when unknown.
  ProgressBar(bool wanted, std::int64_t totalFrames, int sampleRate);
  ~ProgressBar() { finish(); }
  void update(std::int64_t framesDone);
  void finish();

 private:
  using Clock = std::chrono::steady_clock;
  bool enabled;
  bool shown = false;
  std::int64_t total;
  int rate;
  Clock::time_point started;
  Clock::time_point lastDrawn;
};

#endif
