// The module's bitmap resources, compiled into the native module.
//
// Windows finds a DLL's bitmaps in its resource section; off Windows the
// module carries the same .bmp bytes in this table and hands it to the
// user32 stand-in when it loads.
#ifndef ZELM_PLATFORM_EMBEDDED_BITMAPS_H
#define ZELM_PLATFORM_EMBEDDED_BITMAPS_H

#include <cstddef>
#include <cstdint>

struct EmbeddedBitmap {
  std::uint16_t id;
  const unsigned char* bytes;  // a whole .bmp file
  std::size_t size;
};

extern const EmbeddedBitmap moduleBitmaps[];
extern const std::size_t moduleBitmapCount;

#endif
