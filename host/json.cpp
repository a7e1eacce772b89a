/*
 * Turns strings and doubles into JSON text with nlohmann::json, whose dump throws on malformed
 * UTF-8. Strings therefore go through validUtf8 first, which keeps well-formed sequences and
 * rewrites each other byte as a two-byte character.
 */
#include "host/json.h"

#include <nlohmann/json.hpp>

namespace {

// The length of the valid UTF-8 sequence at `at`, 0 when there is none:
// no overlong form, no surrogate, nothing past U+10FFFF.
std::size_t utf8SequenceAt(const std::string& text, std::size_t at) {
  const auto byte = [&](std::size_t i) {
    return i < text.size() ? static_cast<unsigned char>(text[i]) : 0u;
  };
  const unsigned lead = byte(at);
  if (lead < 0x80) return 1;
  auto continuation = [&](std::size_t i, unsigned low = 0x80, unsigned high = 0xBF) {
    const unsigned value = byte(i);
    return i < text.size() && value >= low && value <= high;
  };
  if (lead >= 0xC2 && lead <= 0xDF) return continuation(at + 1) ? 2 : 0;
  if (lead >= 0xE0 && lead <= 0xEF) {
    // After E0, a second byte below A0 would be an overlong form of something under U+0800; after
    // ED, one above 9F would be a surrogate.
    const unsigned low = lead == 0xE0 ? 0xA0 : 0x80;
    const unsigned high = lead == 0xED ? 0x9F : 0xBF;
    return continuation(at + 1, low, high) && continuation(at + 2) ? 3 : 0;
  }
  if (lead >= 0xF0 && lead <= 0xF4) {
    // After F0, a second byte below 90 would be an overlong form of something under U+10000; after
    // F4, one above 8F would pass U+10FFFF.
    const unsigned low = lead == 0xF0 ? 0x90 : 0x80;
    const unsigned high = lead == 0xF4 ? 0x8F : 0xBF;
    return continuation(at + 1, low, high) && continuation(at + 2) && continuation(at + 3)
               ? 4
               : 0;
  }
  return 0;
}

}  // namespace

std::string validUtf8(const std::string& text) {
  std::string valid;
  valid.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t length = utf8SequenceAt(text, at);
    if (length > 0) {
      valid.append(text, at, length);
      at += length;
      continue;
    }
    // The Latin-1 character of the byte, in UTF-8.
    const auto byte = static_cast<unsigned char>(text[at++]);
    // Only bytes from 0x80 up get here, so two bytes suffice: 0xE9 gives 0xC0 | 3 = 0xC3, then
    // 0x80 | 0x29 = 0xA9.
    valid += static_cast<char>(0xC0 | (byte >> 6));
    valid += static_cast<char>(0x80 | (byte & 0x3F));
  }
  return valid;
}

std::string jsonString(const std::string& text) {
  return nlohmann::json(validUtf8(text)).dump();
}

std::string jsonNumber(double value) { return nlohmann::json(value).dump(); }
