// The render's plot of a chosen stretch, drawn as a picture.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/linkhost/run_program.h"
#include "tests/linkhost/work_directory.h"

namespace {

class PlotRange : public InWorkDirectory {};

TEST_F(PlotRange, DrawsTheChosenStretchAsAPng) {
  // Inside the demo, ending past its end, and written as one argument.
  for (const std::vector<std::string>& range :
       {std::vector<std::string>{"--plot-range", "0.5:0.51"},
        std::vector<std::string>{"--plot-range", "1.9:5"},
        std::vector<std::string>{"--plot-range=0:2"}}) {
    SCOPED_TRACE(range.back());
    std::vector<std::string> arguments = {LINKHOST_PATH, "render",   "-o",     "demo.wav",
                                          "--plot",      "zoom.png", "--quiet"};
    arguments.insert(arguments.end(), range.begin(), range.end());
    const ProgramResult result = runProgram(arguments, directory);
    ASSERT_EQ(result.status, 0) << result.err;
    const std::string picture = contents(path("zoom.png"));
    ASSERT_GT(picture.size(), 1000u);
    EXPECT_EQ(picture.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
    EXPECT_EQ(entries(), (std::vector<std::string>{"demo.wav", "zoom.png"}));
  }
}

}  // namespace
