/*
 * Packs the pixels into RGB bytes, has the library encode them in memory, then writes the result
 * at once. The file is opened only after encoding succeeds, so an earlier failure leaves an
 * existing file as it was.
 */
#include "testing/png_writer.h"

#include <cstdio>

// The file is written here, where every write is checked, so the library
// needs no file functions of its own.
#define STBI_WRITE_NO_STDIO
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb_image_write.h>

namespace {

// The library may deliver the PNG in several pieces, so each is added at the end of the vector
// behind `context`.
void append(void* context, void* data, int size) {
  auto* bytes = static_cast<std::vector<unsigned char>*>(context);
  const auto* begin = static_cast<const unsigned char*>(data);
  bytes->insert(bytes->end(), begin, begin + size);
}

}  // namespace

bool writePng(const std::string& path, std::int32_t width, std::int32_t height,
              const std::vector<std::uint32_t>& rgb) {
  if (width <= 0 || height <= 0 || rgb.size() != std::size_t(width) * std::size_t(height))
    return false;
  std::vector<unsigned char> pixels;
  pixels.reserve(rgb.size() * 3);
  for (const std::uint32_t pixel : rgb)
    pixels.insert(pixels.end(), {static_cast<unsigned char>(pixel >> 16),
                                 static_cast<unsigned char>(pixel >> 8),
                                 static_cast<unsigned char>(pixel)});
  std::vector<unsigned char> png;
  if (stbi_write_png_to_func(&append, &png, width, height, 3, pixels.data(), width * 3) ==
      0)
    return false;
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return false;
  const bool written = std::fwrite(png.data(), 1, png.size(), file) == png.size();
  // fclose is called first so the file is closed even after a short write; its own failure counts
  // because buffered bytes may be written only then.
  return std::fclose(file) == 0 && written;
}
