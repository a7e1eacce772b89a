/*
 * Draws a render's progress in place on standard error, timed by a steady clock. update may be
 * called for every block: it returns at once unless the bar is enabled and both the first delay
 * and the redraw interval have passed. finish wipes the line only if one was drawn, so calling it
 * again, as the destructor does, is harmless.
 */
#include "host/progress.h"

#include <unistd.h>

#include <cstdio>
#include <string>

namespace {

constexpr auto delayBeforeShowing = std::chrono::milliseconds(500);
constexpr auto redrawInterval = std::chrono::milliseconds(100);
constexpr int barWidth = 40;

// Minutes do not roll over into hours: 75.9 gives 1:15 and 3725 gives 62:05.
std::string clock(double seconds) {
  const auto whole = static_cast<long>(seconds);
  char text[32];
  std::snprintf(text, sizeof text, "%ld:%02ld", whole / 60, whole % 60);
  return text;
}

}  // namespace

ProgressBar::ProgressBar(bool wanted, std::int64_t totalFrames, int sampleRate)
    : enabled(wanted && isatty(STDERR_FILENO) != 0),
      total(totalFrames),
      rate(sampleRate > 0 ? sampleRate : 1),
      started(Clock::now()),
      lastDrawn(started) {}

void ProgressBar::update(std::int64_t framesDone) {
  if (!enabled) return;
  const Clock::time_point now = Clock::now();
  if (now - started < delayBeforeShowing || now - lastDrawn < redrawInterval) return;
  lastDrawn = now;
  shown = true;
  const double seconds = double(framesDone) / rate;
  if (total <= 0) {
    std::fprintf(stderr, "\rrendering %s", clock(seconds).c_str());
  } else {
    // Capped at 1, since a render longer than expected would make the count of dots negative.
    // 12000 of 48000 frames give 10 marks, 30 dots and 25%.
    const double fraction =
        framesDone >= total ? 1.0 : double(framesDone) / double(total);
    const int filled = static_cast<int>(fraction * barWidth);
    std::fprintf(stderr, "\rrendering [%s%s] %3d%%  %s of %s",
                 std::string(std::size_t(filled), '#').c_str(),
                 std::string(std::size_t(barWidth - filled), '.').c_str(),
                 static_cast<int>(fraction * 100.0), clock(seconds).c_str(),
                 clock(double(total) / rate).c_str());
  }
  std::fflush(stderr);
}

void ProgressBar::finish() {
  if (!shown) return;
  std::fprintf(stderr, "\r\x1b[K");
  std::fflush(stderr);
  shown = false;
}
