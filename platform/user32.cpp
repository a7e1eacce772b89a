// Native stand-in for LoadBitmapA, MessageBoxA and DeleteObject.
#include "platform/user32.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <type_traits>
#include <vector>

struct NativeBitmap {
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::vector<std::uint32_t> pixels;
};

namespace {

struct ModuleBitmaps {
  HINSTANCE module;
  const EmbeddedBitmap* bitmaps;
  std::size_t count;
};

// Modules unregister from their unload routines, which for a module still
// loaded at exit run after this library's static objects were destroyed,
// and this library may itself be unloaded with the last module: the
// registry is a plain array with nothing to construct, destroy or free.
constexpr std::size_t registryRoom = 64;
std::mutex registryMutex;
static_assert(std::is_trivially_destructible_v<std::mutex>);
// Entries 0 to registered - 1 are in use, at most one per module and in no fixed order;
// registryMutex guards the array and the count.
ModuleBitmaps registry[registryRoom];
std::size_t registered = 0;

std::mutex hookMutex;
MessageBoxHook messageBoxHook = nullptr;
void* messageBoxHookUser = nullptr;

// Works down from the highest byte, shifting each lower one in beneath it: bytes 0x28, 0x01 give
// 0x0128.
std::uint32_t readLittleEndian(const unsigned char* bytes, int size) {
  std::uint32_t value = 0;
  for (int i = size - 1; i >= 0; --i) value = (value << 8) | bytes[i];
  return value;
}

// Decodes an uncompressed bottom-up or top-down BMP file of 4, 8 or 24 bits
// per pixel. Every offset is checked against the size, so a damaged resource
// yields null rather than a read outside it.
NativeBitmap* decodeBmp(const unsigned char* file, std::size_t size) {
  constexpr std::size_t fileHeaderSize = 14;
  // The 54 bytes required here cover every header field read below, the furthest ending at byte
  // 50, so those reads need no further check.
  if (size < fileHeaderSize + 40 || file[0] != 'B' || file[1] != 'M') return nullptr;
  const unsigned char* info = file + fileHeaderSize;
  const std::uint32_t infoSize = readLittleEndian(info, 4);
  const auto width = static_cast<std::int32_t>(readLittleEndian(info + 4, 4));
  const auto rawHeight = static_cast<std::int32_t>(readLittleEndian(info + 8, 4));
  const std::uint32_t bitsPerPixel = readLittleEndian(info + 14, 2);
  const std::uint32_t compression = readLittleEndian(info + 16, 4);
  std::uint32_t coloursUsed = readLittleEndian(info + 32, 4);
  const std::uint32_t pixelOffset = readLittleEndian(file + 10, 4);
  // A width with its top bit set has turned negative and fails here. The 4096 limits let the
  // height be negated without overflow and keep the size products below within 32 bits.
  if (infoSize < 40 || width <= 0 || width > 4096 || rawHeight == 0 ||
      rawHeight < -4096 || rawHeight > 4096 || compression != 0)
    return nullptr;
  if (bitsPerPixel != 4 && bitsPerPixel != 8 && bitsPerPixel != 24) return nullptr;
  const bool bottomUp = rawHeight > 0;
  const std::int32_t height = bottomUp ? rawHeight : -rawHeight;

  std::vector<std::uint32_t> palette;
  if (bitsPerPixel <= 8) {
    const std::uint32_t maxColours = 1u << bitsPerPixel;
    // A count of 0 stands for the full palette, 16 entries at 4 bits or 256 at 8; a larger count
    // is cut to that.
    if (coloursUsed == 0 || coloursUsed > maxColours) coloursUsed = maxColours;
    const std::size_t paletteOffset = fileHeaderSize + infoSize;
    if (paletteOffset + 4u * coloursUsed > size) return nullptr;
    for (std::uint32_t i = 0; i < coloursUsed; ++i) {
      const unsigned char* entry = file + paletteOffset + 4 * i;  // blue, green, red, 0
      palette.push_back((std::uint32_t{entry[2]} << 16) | (std::uint32_t{entry[1]} << 8) |
                        entry[0]);
    }
  }
  // Rows are padded to whole 4-byte units: 3 pixels of 24 bits make 72 bits, (72 + 31) / 32 = 3
  // units, so 12 bytes.
  const std::size_t rowBytes = ((std::size_t(width) * bitsPerPixel + 31) / 32) * 4;
  // The offset is tested first, since size - pixelOffset would otherwise wrap to a huge value and
  // pass the row test.
  if (pixelOffset > size || rowBytes * std::size_t(height) > size - pixelOffset)
    return nullptr;

  auto* bitmap = new (std::nothrow) NativeBitmap;
  if (bitmap == nullptr) return nullptr;
  bitmap->width = width;
  bitmap->height = height;
  bitmap->pixels.resize(std::size_t(width) * std::size_t(height));
  for (std::int32_t y = 0; y < height; ++y) {
    const std::int32_t storedRow = bottomUp ? height - 1 - y : y;
    const unsigned char* row = file + pixelOffset + rowBytes * std::size_t(storedRow);
    for (std::int32_t x = 0; x < width; ++x) {
      std::uint32_t colour = 0;
      if (bitsPerPixel == 24) {
        const unsigned char* p = row + 3 * x;
        colour = (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[1]} << 8) | p[0];
      } else {
        // At 4 bits two pixels share a byte, the left one in the high half: x = 5 takes the low
        // half of byte 2.
        const std::uint32_t index =
            bitsPerPixel == 8 ? row[x]
                              : (x % 2 == 0 ? row[x / 2] >> 4 : row[x / 2] & 0x0F);
        // The palette can be shorter than the index range: with 16 colours at 8 bits, index 200
        // has no entry. The partly filled bitmap is freed first.
        if (index >= palette.size()) {
          delete bitmap;
          return nullptr;
        }
        colour = palette[index];
      }
      bitmap->pixels[std::size_t(y) * std::size_t(width) + std::size_t(x)] = colour;
    }
  }
  return bitmap;
}

}  // namespace

HBITMAP LoadBitmapA(HINSTANCE module, LPCSTR name) {
  const auto nameValue = reinterpret_cast<std::uintptr_t>(name);
  if (nameValue > 0xFFFF) return nullptr;  // only numeric ids are resources of ours
  const EmbeddedBitmap* found = nullptr;
  {
    std::lock_guard<std::mutex> lock(registryMutex);
    for (std::size_t m = 0; m < registered; ++m) {
      const ModuleBitmaps& entry = registry[m];
      if (entry.module != module) continue;
      // The scan goes on after a match, so the last of several entries with one id wins.
      for (std::size_t i = 0; i < entry.count; ++i)
        if (entry.bitmaps[i].id == nameValue) found = &entry.bitmaps[i];
    }
  }
  // Decoding runs outside the lock, so other modules need not wait for it; the module's table must
  // stay in place until it ends.
  return found == nullptr ? nullptr : decodeBmp(found->bytes, found->size);
}

int MessageBoxA(HWND owner, LPCSTR text, LPCSTR caption, UINT type) {
  MessageBoxHook hook;
  void* user;
  {
    // The pair is copied under the lock and called outside it, so a hook may itself call
    // MessageBoxA or SetMessageBoxHook without deadlock.
    std::lock_guard<std::mutex> lock(hookMutex);
    hook = messageBoxHook;
    user = messageBoxHookUser;
  }
  if (hook != nullptr) {
    hook(user, owner, text, caption, type);
  } else {
    std::fprintf(stderr, "%s: %s\n", caption != nullptr ? caption : "Error",
                 text != nullptr ? text : "");
  }
  return 1;
}

BOOL DeleteObject(HBITMAP bitmap) {
  if (bitmap == nullptr) return FALSE;
  delete bitmap;
  return TRUE;
}

void RegisterModuleBitmaps(HINSTANCE module, const EmbeddedBitmap* bitmaps,
                           std::size_t count) {
  std::lock_guard<std::mutex> lock(registryMutex);
  for (std::size_t i = 0; i < registered; ++i) {
    if (registry[i].module != module) continue;
    // Removal fills the gap with the last entry: with 3 registered, removing entry 0 leaves 2, and
    // the old entry 2 becomes entry 0.
    if (bitmaps == nullptr)
      registry[i] = registry[--registered];
    else
      registry[i] = {module, bitmaps, count};
    return;
  }
  // A module beyond the room has no resources, as an unknown one.
  if (bitmaps != nullptr && registered < registryRoom)
    registry[registered++] = {module, bitmaps, count};
}

bool GetNativeBitmapInfo(HBITMAP bitmap, NativeBitmapInfo* info) {
  if (bitmap == nullptr || info == nullptr) return false;
  info->width = bitmap->width;
  info->height = bitmap->height;
  // Points into the bitmap's own storage, so it is valid only until DeleteObject frees the bitmap.
  info->pixels = bitmap->pixels.data();
  return true;
}

void SetMessageBoxHook(MessageBoxHook hook, void* user) {
  std::lock_guard<std::mutex> lock(hookMutex);
  messageBoxHook = hook;
  messageBoxHookUser = user;
}
