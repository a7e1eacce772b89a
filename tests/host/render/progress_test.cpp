// The progress line a render draws on a terminal.
#include "host/render/progress.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

TEST(ProgressText, ShowsTimeTakenTimeLeftAndSpeedWithinALine) {
  struct Case {
    std::int64_t done, total;
    double elapsed;
    std::string text;
  };
  const Case cases[] = {
      {2 * 44100, 8 * 44100, 1.0,
       "rendering [#####...............]  25%  0:01 elapsed, 0:03 left, 2.0x real time"},
      {0, 8 * 44100, 0.0,
       "rendering [....................]   0%  0:00 elapsed, -:-- left"},
      {8 * 44100, 8 * 44100, 2.0,
       "rendering [####################] 100%  0:02 elapsed, 0:00 left, 4.0x real time"},
      // Unknown length: how much sound so far.
      {3723LL * 44100, 0, 3.0,
       "rendering 1:02:03 of sound, 0:03 elapsed, 1241.0x real time"},
      {720LL * 44100, 7200LL * 44100, 60.0,
       "rendering [##..................]  10%  1:00 elapsed, 9:00 left, 12.0x real time"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(progressText(c.done, c.total, 44100, c.elapsed), c.text);
    EXPECT_LT(c.text.size(), 80u);  // a terminal line, which \r redraws
  }
}

}  // namespace
