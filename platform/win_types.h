// The few Windows types the module speaks in, for builds off Windows.
//
// On Windows these come from the system headers; here they are our own,
// declared only as far as the module and its tests need them. A bitmap handle
// points to a decoded bitmap owned by the native user32 stand-in; it and
// COLORREF are the types the contract declares for builds off Windows, and a
// translation unit that includes both holds the two declarations alike.
#ifndef ZELM_PLATFORM_WIN_TYPES_H
#define ZELM_PLATFORM_WIN_TYPES_H

#include <cstdint>

struct NativeBitmap;

using HBITMAP = NativeBitmap*;
using HINSTANCE = void*;
using HMODULE = HINSTANCE;
using HWND = void*;
using LPVOID = void*;
using LPCSTR = const char*;
using BOOL = int;
using UINT = std::uint32_t;
using DWORD = std::uint32_t;
using COLORREF = std::uint32_t;

// Windows' own names, as constants rather than macros: code written against
// <windows.h> reads the same here.
constexpr BOOL TRUE = 1;
constexpr BOOL FALSE = 0;

constexpr DWORD DLL_PROCESS_DETACH = 0;
constexpr DWORD DLL_PROCESS_ATTACH = 1;
constexpr DWORD DLL_THREAD_ATTACH = 2;
constexpr DWORD DLL_THREAD_DETACH = 3;

constexpr UINT MB_OK = 0x00000000u;

// A numeric resource id travels in the low word of a name pointer.
inline LPCSTR MAKEINTRESOURCEA(std::uint16_t id) {
  return reinterpret_cast<LPCSTR>(static_cast<std::uintptr_t>(id));
}

#endif
