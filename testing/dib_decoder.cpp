/*
 * Reads the header fields, checks that the palette and all rows lie within the bytes, then looks
 * up each pixel's colour. The size check must precede the loop, which indexes the buffer without
 * further checks. A refusal gives an empty vector, not a partial picture.
 */
#include "testing/dib_decoder.h"

#include <cstddef>

namespace {

std::uint32_t littleEndian32(const unsigned char* bytes) {
  return std::uint32_t(bytes[0]) | std::uint32_t(bytes[1]) << 8 |
         std::uint32_t(bytes[2]) << 16 | std::uint32_t(bytes[3]) << 24;
}

}  // namespace

std::vector<std::uint32_t> decodeDib4(const std::vector<unsigned char>& dib) {
  // BITMAPINFOHEADER: biSize at 0, biWidth at 4, biHeight at 8, biClrUsed at 32.
  constexpr std::size_t infoHeaderSize = 40;
  if (dib.size() < infoHeaderSize) return {};
  const std::size_t headerSize = littleEndian32(&dib[0]);
  const auto width = std::int32_t(littleEndian32(&dib[4]));
  const auto height = std::int32_t(littleEndian32(&dib[8]));
  const std::size_t clrUsed = littleEndian32(&dib[32]);
  // A zero biClrUsed stands for the full 16 colours of a 4-bit palette.
  const std::size_t colours = clrUsed != 0 ? clrUsed : 16;
  if (width <= 0 || height <= 0 || colours > 16 || headerSize < infoHeaderSize) return {};
  // Rows are padded to whole 4-byte units: a width of 9 gives (36 + 31) / 32 * 4 = 8 bytes.
  const std::size_t stride = (std::size_t(width) * 4 + 31) / 32 * 4;
  const std::size_t rowsAt = headerSize + 4 * colours;
  if (dib.size() < rowsAt + stride * std::size_t(height)) return {};
  const unsigned char* palette = dib.data() + headerSize;
  const unsigned char* rows = dib.data() + rowsAt;
  std::vector<std::uint32_t> rgb;
  // The last stored row is the top of the picture.
  for (std::int32_t y = height - 1; y >= 0; --y) {
    for (std::int32_t x = 0; x < width; ++x) {
      const unsigned char pair = rows[std::size_t(y) * stride + std::size_t(x) / 2];
      // The high half of a byte is the left pixel of its pair.
      const unsigned index = x % 2 == 0 ? pair >> 4 : pair & 0x0F;
      if (index >= colours) return {};
      const unsigned char* entry = palette + 4 * index;  // blue, green, red, 0
      rgb.push_back(std::uint32_t(entry[2]) << 16 | std::uint32_t(entry[1]) << 8 |
                    entry[0]);
    }
  }
  return rgb;
}
