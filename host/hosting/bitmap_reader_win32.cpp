#include "host/hosting/bitmap_reader.h"

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

// Asks GDI for the bitmap as 32-bit top-down pixels, whatever its own depth.
bool readBitmap(HBITMAP bitmap, BitmapImage& image) {
  if (bitmap == nullptr) return false;
  BITMAP header{};
  if (GetObjectA(bitmap, sizeof header, &header) == 0 || header.bmWidth <= 0 ||
      header.bmHeight <= 0)
    return false;
  BITMAPINFO request{};
  request.bmiHeader.biSize = sizeof request.bmiHeader;
  request.bmiHeader.biWidth = header.bmWidth;
  request.bmiHeader.biHeight = -header.bmHeight;
  request.bmiHeader.biPlanes = 1;
  request.bmiHeader.biBitCount = 32;
  request.bmiHeader.biCompression = BI_RGB;
  std::vector<std::uint32_t> bgra(std::size_t(header.bmWidth) *
                                  std::size_t(header.bmHeight));
  HDC context = CreateCompatibleDC(nullptr);
  if (context == nullptr) return false;
  const int rows = GetDIBits(context, bitmap, 0, UINT(header.bmHeight), bgra.data(),
                             &request, DIB_RGB_COLORS);
  DeleteDC(context);
  if (rows != header.bmHeight) return false;
  image.width = header.bmWidth;
  image.height = header.bmHeight;
  image.pixels.resize(bgra.size());
  // A 32-bit DIB pixel is blue, green, red, unused: 0x00RRGGBB once read
  // little-endian, with the unused byte cleared.
  for (std::size_t i = 0; i < bgra.size(); ++i) image.pixels[i] = bgra[i] & 0x00FFFFFFu;
  return true;
}

void releaseBitmap(HBITMAP bitmap) {
  if (bitmap != nullptr) DeleteObject(bitmap);
}
