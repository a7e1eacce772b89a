// Pictures of what a user sees, for a person to look at: the handler menu's
// message boxes (saved by the recorder as it answers them) and the five
// bitmaps as Windows draws them, scaled up. Written to ZELM_SCREENSHOT_DIR.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "testing/png_writer.h"
#include "tests/host_fixture.h"
#include "tests/platform_probe.h"

namespace {

std::string screenshotDirectory() {
  const char* directory = std::getenv("ZELM_SCREENSHOT_DIR");
  return directory != nullptr ? directory : "";
}

TEST(Screenshots, HandlerMenuMessageBoxes) {
  if (screenshotDirectory().empty()) GTEST_SKIP() << "ZELM_SCREENSHOT_DIR is not set";
  LinkHandler* handler = moduleHandler();
  MessageBoxRecorder recorder;
  std::int32_t counter = 0;
  handler->RunHandlerMenuItem(&counter, setPropertiesItem);
  handler->RunHandlerMenuItem(&counter, signalAnalysisItem);
  EXPECT_EQ(recorder.messages(), (std::vector<ShownMessage>{
                                     {"Selected", "Selected this item 1 times"},
                                     {"Selected", "Selected Signal Analysis"},
                                 }));
  for (const char* name : {"/message_box_1.png", "/message_box_2.png"}) {
    std::FILE* picture = std::fopen((screenshotDirectory() + name).c_str(), "rb");
    EXPECT_NE(picture, nullptr) << name << " was not written";
    if (picture != nullptr) std::fclose(picture);
  }
}

// Side by side on grey, each pixel a square of `scale`, with a gap of two
// scaled pixels around and between them.
TEST(Screenshots, BitmapPreview) {
  if (screenshotDirectory().empty()) GTEST_SKIP() << "ZELM_SCREENSHOT_DIR is not set";
  LinkHandler* handler = moduleHandler();
  RecordingHostServices host;
  handler->Initialize(&host);
  std::vector<HBITMAP> bitmaps = {handler->GetInputBitmap(), handler->GetOutputBitmap()};
  for (const Registration& registration : host.registrations)
    bitmaps.push_back(registration.bitmap);

  const int scale = 16, margin = 2 * scale;
  std::vector<BitmapImage> images(bitmaps.size());
  int width = margin, tallest = 0;
  for (std::size_t i = 0; i < bitmaps.size(); ++i) {
    ASSERT_TRUE(readBitmap(bitmaps[i], images[i])) << i;
    width += images[i].width * scale + margin;
    if (images[i].height > tallest) tallest = images[i].height;
  }
  const int height = tallest * scale + 2 * margin;
  std::vector<std::uint32_t> canvas(std::size_t(width) * std::size_t(height), 0x808080u);
  int left = margin;
  for (const BitmapImage& image : images) {
    const int top = margin + (tallest - image.height) / 2 * scale;
    for (int y = 0; y < image.height * scale; ++y)
      for (int x = 0; x < image.width * scale; ++x)
        canvas[std::size_t(top + y) * std::size_t(width) + std::size_t(left + x)] =
            image.pixels[std::size_t(y / scale) * std::size_t(image.width) +
                         std::size_t(x / scale)];
    left += image.width * scale + margin;
  }
  EXPECT_TRUE(writePng(screenshotDirectory() + "/bitmaps.png", width, height, canvas));
  releaseBitmap(bitmaps[0]);
  releaseBitmap(bitmaps[1]);
}

}  // namespace
