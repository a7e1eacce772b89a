/*
 * Copies a native bitmap's size and pixels into an image, and deletes bitmap handles.
 */
#include "host/hosting/bitmap_reader.h"
#include "platform/user32.h"

bool readBitmap(HBITMAP bitmap, BitmapImage& image) {
  NativeBitmapInfo info{};
  if (!GetNativeBitmapInfo(bitmap, &info) || info.width <= 0 || info.height <= 0)
    return false;
  image.width = info.width;
  image.height = info.height;
  // Each side is widened before multiplying, so the product is not computed in 32 bits.
  image.pixels.assign(info.pixels,
                      info.pixels + std::size_t(info.width) * std::size_t(info.height));
  return true;
}

void releaseBitmap(HBITMAP bitmap) {
  if (bitmap != nullptr) DeleteObject(bitmap);
}
