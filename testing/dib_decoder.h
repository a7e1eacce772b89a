// Reads the pixels of a bitmap as the module's .bmp files and resources hold
// it, apart from any platform's decoder, to compare with what a platform
// draws.
#ifndef ZELM_TESTING_DIB_DECODER_H
#define ZELM_TESTING_DIB_DECODER_H

#include <cstdint>
#include <vector>

// Decodes a packed 4-bit bottom-up DIB (a .bmp file without its 14-byte file
// header, as a bitmap resource holds it) into 0x00RRGGBB, top row first.
// Empty when the bytes are too few for the header, palette and rows they
// describe.
std::vector<std::uint32_t> decodeDib4(const std::vector<unsigned char>& dib);

#endif
