// A progress bar on standard error, for renders long enough to wait for:
// it appears only on a terminal and only once a render has taken half a
// second, and it is wiped when the render ends. It shows the time taken,
// the time left and the speed against real time (sound seconds rendered a
// second).
#ifndef ZELM_HOST_RENDER_PROGRESS_H
#define ZELM_HOST_RENDER_PROGRESS_H

#include <chrono>
#include <cstdint>
#include <string>

// The bar's line after `elapsedSeconds` of rendering, when `framesDone` of
// `totalFrames` (0 when unknown) frames at `sampleRate` are done:
//   rendering [#####...............]  25%  0:03 elapsed, 0:09 left, 2.5x real time
//   rendering 1:02:03 of sound, 0:03 elapsed, 1241.0x real time
std::string progressText(std::int64_t framesDone, std::int64_t totalFrames,
                         int sampleRate, double elapsedSeconds);

class ProgressBar {
 public:
  // `totalFrames` is the render's expected length, 0 when unknown.
  ProgressBar(bool wanted, std::int64_t totalFrames, int sampleRate);
  ~ProgressBar() { finish(); }
  void update(std::int64_t framesDone);
  void finish();

 private:
  using Clock = std::chrono::steady_clock;
  std::string erased(std::size_t columns) const;
  bool enabled;
  bool plainTerminal = false;
  std::size_t drawnLength = 0;
  bool shown = false;
  std::int64_t total;
  int rate;
  Clock::time_point started;
  Clock::time_point lastDrawn;
};

#endif
