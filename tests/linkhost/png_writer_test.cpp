// The pictures the tests write read back, pixel for pixel, in a PNG reader.
#include "testing/png_writer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "tests/linkhost/work_directory.h"

#define STBI_ONLY_PNG
#define STB_IMAGE_IMPLEMENTATION
#include <stb_image.h>

namespace {

using PngWriter = InWorkDirectory;

TEST_F(PngWriter, PixelsReadBackAsWrittenTopRowFirst) {
  // Odd sizes, so that a row's length or the order of rows cannot hide.
  const int width = 7;
  const int height = 3;
  std::vector<std::uint32_t> rgb(width * height);
  for (std::size_t i = 0; i < rgb.size(); ++i)
    rgb[i] = std::uint32_t(i * 2654435761u) & 0xFFFFFFu;
  ASSERT_TRUE(writePng(path("p.png"), width, height, rgb));
  int readWidth = 0, readHeight = 0, channels = 0;
  unsigned char* pixels =
      stbi_load(path("p.png").c_str(), &readWidth, &readHeight, &channels, 3);
  ASSERT_NE(pixels, nullptr) << stbi_failure_reason();
  EXPECT_EQ(readWidth, width);
  EXPECT_EQ(readHeight, height);
  EXPECT_EQ(channels, 3);
  std::vector<std::uint32_t> read;
  for (int i = 0; i < width * height; ++i)
    read.push_back(std::uint32_t(pixels[3 * i]) << 16 |
                   std::uint32_t(pixels[3 * i + 1]) << 8 | pixels[3 * i + 2]);
  stbi_image_free(pixels);
  EXPECT_EQ(read, rgb);

  EXPECT_FALSE(writePng(path("nowhere/p.png"), width, height, rgb));
  EXPECT_FALSE(writePng(path("short.png"), width, height + 1, rgb));
}

}  // namespace
