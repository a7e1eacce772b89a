// Reads the pixels of a bitmap handle the module handed out, and releases
// the handle as the host that owns it. One implementation per platform: the
// native user32 stand-in's, and GDI's on Windows.
#ifndef ZELM_HOST_HOSTING_BITMAP_READER_H
#define ZELM_HOST_HOSTING_BITMAP_READER_H

#include <cstdint>
#include <vector>

#include "contract/link_type_abi.h"

struct BitmapImage {
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::vector<std::uint32_t> pixels;  // top row first, each 0x00RRGGBB
};

// False for a null or unreadable handle.
bool readBitmap(HBITMAP bitmap, BitmapImage& image);
// Does nothing for null.
void releaseBitmap(HBITMAP bitmap);

#endif
