/*
 * Converts between UTF-8 and UTF-16 in two passes: the first call has no output buffer and only
 * returns the size, the second fills a string of that size. Input that is empty or cannot be
 * converted gives an empty string.
 */
#include "host/hosting/windows_text.h"

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

std::wstring wideFromUtf8(const std::string& text) {
  const int length =
      MultiByteToWideChar(CP_UTF8, 0, text.data(), int(text.size()), nullptr, 0);
  std::wstring wide(std::size_t(length), L'\0');
  if (length > 0)
    MultiByteToWideChar(CP_UTF8, 0, text.data(), int(text.size()), &wide[0], length);
  return wide;
}

std::string utf8FromWide(const wchar_t* wide, int length) {
  const int size =
      WideCharToMultiByte(CP_UTF8, 0, wide, length, nullptr, 0, nullptr, nullptr);
  if (size <= 0) return "";
  std::string text(std::size_t(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide, length, &text[0], size, nullptr, nullptr);
  // A whole string's size counts its NUL.
  if (length < 0) text.pop_back();
  return text;
}
