// Writes pictures for a person to look at: truecolour PNG, through
// stb_image_write.
#ifndef ZELM_TESTING_PNG_WRITER_H
#define ZELM_TESTING_PNG_WRITER_H

#include <cstdint>
#include <string>
#include <vector>

// `rgb` holds width × height pixels, top row first, each 0x00RRGGBB.
// False when the file cannot be written.
bool writePng(const std::string& path, std::int32_t width, std::int32_t height,
              const std::vector<std::uint32_t>& rgb);

#endif
