// Text between Windows' UTF-16 calls and the host's UTF-8 strings, for the
// Windows build.
#ifndef ZELM_HOST_HOSTING_WINDOWS_TEXT_H
#define ZELM_HOST_HOSTING_WINDOWS_TEXT_H

#include <string>

std::wstring wideFromUtf8(const std::string& text);
// The first `length` characters of `wide`; -1 for all up to its NUL.
std::string utf8FromWide(const wchar_t* wide, int length = -1);

#endif
