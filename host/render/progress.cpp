/*
 * Formats a render's progress as one line of text and keeps redrawing that line in place on
 * standard error. Each update passes two time checks, builds the line from the frames done and the
 * time since construction, and returns to column 0 to overwrite the last one. The length last
 * drawn is shared between updates and the final wipe, so that no tail of a longer line stays
 * behind.
 */
#include "host/render/progress.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr auto delayBeforeShowing = std::chrono::milliseconds(500);
constexpr auto redrawInterval = std::chrono::milliseconds(100);
// The whole line stays within 80 columns.
constexpr int barWidth = 20;

// m:ss, or h:mm:ss from an hour.
std::string clock(double seconds) {
  // Fractions of a second are cut off, not rounded: 3725.9 becomes 3725 and prints as 1:02:05.
  const auto whole = static_cast<long long>(seconds);
  char text[48];
  if (whole >= 3600)
    std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", whole / 3600, whole / 60 % 60,
                  whole % 60);
  else
    std::snprintf(text, sizeof text, "%lld:%02lld", whole / 60, whole % 60);
  return text;
}

}  // namespace

std::string progressText(std::int64_t framesDone, std::int64_t totalFrames,
                         int sampleRate, double elapsedSeconds) {
  const double rate = sampleRate > 0 ? sampleRate : 1;
  const double soundSeconds = double(framesDone) / rate;
  std::string speed;
  if (elapsedSeconds > 0) {
    char text[48];
    std::snprintf(text, sizeof text, ", %.1fx real time", soundSeconds / elapsedSeconds);
    speed = text;
  }
  if (totalFrames <= 0)
    return "rendering " + clock(soundSeconds) + " of sound, " + clock(elapsedSeconds) +
           " elapsed" + speed;
  // Capped at 1 when more frames arrive than expected; otherwise the count of dots below would go
  // negative and wrap to a huge size.
  const double fraction =
      framesDone >= totalFrames ? 1.0 : double(framesDone) / double(totalFrames);
  const int filled = static_cast<int>(fraction * barWidth);
  // Assumes the rest runs at the average speed so far: 3 s at a fraction of 0.25 leaves 3 * 0.75 /
  // 0.25 = 9 s. With no frames done this would divide by zero.
  const std::string left =
      framesDone > 0 ? clock(elapsedSeconds * (1.0 - fraction) / fraction) : "-:--";
  char percent[8];
  std::snprintf(percent, sizeof percent, "%3d%%", static_cast<int>(fraction * 100.0));
  return "rendering [" + std::string(std::size_t(filled), '#') +
         std::string(std::size_t(barWidth - filled), '.') + "] " + percent + "  " +
         clock(elapsedSeconds) + " elapsed, " + left + " left" + speed;
}

ProgressBar::ProgressBar(bool wanted, std::int64_t totalFrames, int sampleRate)
    : enabled(wanted && isatty(STDERR_FILENO) != 0),
      total(totalFrames),
      rate(sampleRate > 0 ? sampleRate : 1),
      started(Clock::now()),
      lastDrawn(started) {
  // An unset TERM counts as plain too.
  const char* term = std::getenv("TERM");
  plainTerminal = term == nullptr || std::strcmp(term, "dumb") == 0;
}

void ProgressBar::update(std::int64_t framesDone) {
  if (!enabled) return;
  const Clock::time_point now = Clock::now();
  if (now - started < delayBeforeShowing || now - lastDrawn < redrawInterval) return;
  lastDrawn = now;
  shown = true;
  const double elapsed = std::chrono::duration<double>(now - started).count();
  const std::string line = progressText(framesDone, total, rate, elapsed);
  // What is left of a longer line before it goes.
  const std::size_t stale = drawnLength > line.size() ? drawnLength - line.size() : 0;
  drawnLength = line.size();
  std::fprintf(stderr, "\r%s%s", line.c_str(), erased(stale).c_str());
  std::fflush(stderr);
}

// A terminal that knows no control sequences (TERM=dumb) is wiped with spaces.
std::string ProgressBar::erased(std::size_t columns) const {
  if (columns == 0) return "";
  if (!plainTerminal) return "\x1b[K";
  // The backspaces put the cursor back where the wiping began.
  return std::string(columns, ' ') + std::string(columns, '\b');
}

// A second call, such as the destructor's after an explicit one, prints nothing because `shown` is
// already cleared.
void ProgressBar::finish() {
  if (!shown) return;
  std::fprintf(stderr, "\r%s\r", erased(drawnLength).c_str());
  std::fflush(stderr);
  shown = false;
  drawnLength = 0;
}
