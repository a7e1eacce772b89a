// The native stand-in for the Windows user-interface calls the module makes.
//
// Built as its own shared library, which the module imports LoadBitmapA and
// MessageBoxA from, as the Windows DLL imports them from the system. Tests
// and the reference host reach the stand-in's extra functions (bitmap
// inspection, message-box capture) through this header; the module only
// uses the Windows calls and RegisterModuleBitmaps.
#ifndef ZELM_PLATFORM_USER32_H
#define ZELM_PLATFORM_USER32_H

#include <cstddef>
#include <cstdint>

#include "platform/embedded_bitmaps.h"
#include "platform/win_types.h"

#define ZELM_USER32_API extern "C" __attribute__((visibility("default")))

// Loads bitmap `name` (a MAKEINTRESOURCEA id) of `module` as a new object per
// call; null for an unknown module or id, or a resource that is not a valid
// 4-bit, 8-bit or 24-bit uncompressed BMP.
ZELM_USER32_API HBITMAP LoadBitmapA(HINSTANCE module, LPCSTR name);

// Shows a message: writes "caption: text" to standard error, or hands it to
// the hook a test has set. Returns 1 (IDOK).
ZELM_USER32_API int MessageBoxA(HWND owner, LPCSTR text, LPCSTR caption, UINT type);

// Frees a bitmap from LoadBitmapA; false for null.
ZELM_USER32_API BOOL DeleteObject(HBITMAP bitmap);

// Makes `bitmaps` the resources of `module`; a module registers at load,
// before its entry routine runs, and unregisters with null when it unloads,
// at dlclose or at exit. The table must outlive the registration.
ZELM_USER32_API void RegisterModuleBitmaps(HINSTANCE module,
                                           const EmbeddedBitmap* bitmaps,
                                           std::size_t count);

// A decoded bitmap: pixels top row first, each 0x00RRGGBB.
struct NativeBitmapInfo {
  std::int32_t width;
  std::int32_t height;
  const std::uint32_t* pixels;
};
ZELM_USER32_API bool GetNativeBitmapInfo(HBITMAP bitmap, NativeBitmapInfo* info);

// Replaces the standard-error output of MessageBoxA; null restores it.
using MessageBoxHook = void (*)(void* user, HWND owner, const char* text,
                                const char* caption, UINT type);
ZELM_USER32_API void SetMessageBoxHook(MessageBoxHook hook, void* user);

#endif
