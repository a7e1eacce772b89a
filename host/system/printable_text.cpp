/*
 * Turns arbitrary bytes into text that a terminal, an XML document or a hex dump can carry.
 * utf8SequenceAt decides what counts as valid UTF-8, and the loops that call it step by the length
 * it returns. On 0, terminalText escapes the single byte and validUtf8 re-encodes it; xmlText runs
 * validUtf8 first, so it escapes text that is already well formed.
 */
#include "host/system/printable_text.h"

namespace {

std::string escapedByte(unsigned char byte) {
  static const char digits[] = "0123456789abcdef";
  return std::string("\\x") + digits[byte >> 4] + digits[byte & 0xF];
}

}  // namespace

std::size_t utf8SequenceAt(const std::string& text, std::size_t at) {
  // Past the end this reads as 0, so an `at` equal to the size would yield 1; the callers here
  // keep `at` below it.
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
    // After E0, a second byte below A0 would be overlong; after ED, one above 9F would make a
    // surrogate (ED A0 80 is U+D800).
    const unsigned low = lead == 0xE0 ? 0xA0 : 0x80;
    const unsigned high = lead == 0xED ? 0x9F : 0xBF;
    return continuation(at + 1, low, high) && continuation(at + 2) ? 3 : 0;
  }
  if (lead >= 0xF0 && lead <= 0xF4) {
    // F0 90 80 80 is U+10000, the first code point that needs four bytes; F4 8F BF BF is U+10FFFF,
    // the last.
    const unsigned low = lead == 0xF0 ? 0x90 : 0x80;
    const unsigned high = lead == 0xF4 ? 0x8F : 0xBF;
    return continuation(at + 1, low, high) && continuation(at + 2) && continuation(at + 3)
               ? 4
               : 0;
  }
  return 0;
}

std::string terminalText(const std::string& text) {
  std::string shown;
  shown.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t length = utf8SequenceAt(text, at);
    const auto lead = static_cast<unsigned char>(text[at]);
    // C1 controls are U+0080 to U+009F: C2 80 to C2 9F.
    const bool control =
        length == 0 || lead < 0x20 || lead == 0x7F ||
        (length == 2 && lead == 0xC2 && static_cast<unsigned char>(text[at + 1]) < 0xA0);
    if (!control) {
      shown.append(text, at, length);
      at += length;
      continue;
    }
    // A stray byte gives one escape, a C1 control two: C2 9B becomes "\xc2\x9b".
    for (std::size_t i = 0; i < (length == 0 ? 1 : length); ++i)
      shown += escapedByte(static_cast<unsigned char>(text[at + i]));
    at += length == 0 ? 1 : length;
  }
  return shown;
}

std::string xmlText(const std::string& text) {
  const std::string valid = validUtf8(text);
  std::string escaped;
  escaped.reserve(valid.size());
  for (std::size_t at = 0; at < valid.size();) {
    const std::size_t length = utf8SequenceAt(valid, at);
    const char c = valid[at];
    // U+FFFE and U+FFFF are valid UTF-8 (EF BF BE, EF BF BF), so they must be caught before the
    // branch that copies longer sequences.
    if (length == 3 && valid.compare(at, 2, "\xEF\xBF") == 0 &&
        static_cast<unsigned char>(valid[at + 2]) >= 0xBE) {
      escaped += valid[at + 2] == '\xBE' ? "\\uFFFE" : "\\uFFFF";
    } else if (length > 1) {
      escaped.append(valid, at, length);
    } else if (c == '&') {
      escaped += "&amp;";
    } else if (c == '<') {
      escaped += "&lt;";
    } else if (c == '>') {
      escaped += "&gt;";
    } else if (c == '"') {
      escaped += "&quot;";
    } else if (c == '\t') {
      // In an attribute value, an XML parser reads a literal tab or line break as a space; a
      // character reference keeps it.
      escaped += "&#9;";
    } else if (c == '\n') {
      escaped += "&#10;";
    } else if (c == '\r') {
      escaped += "&#13;";
    } else if (static_cast<unsigned char>(c) < 0x20) {
      escaped += escapedByte(static_cast<unsigned char>(c));
    } else {
      escaped += c;
    }
    // Never 0 here, since validUtf8 leaves no stray byte, so the loop advances.
    at += length;
  }
  return escaped;
}

std::string hexBytes(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(bytes.size() * 2);
  for (char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    hex += digits[byte >> 4];
    hex += digits[byte & 0xF];
  }
  return hex;
}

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
    // The byte is at least 80, so the lead is C2 or C3: E9 gives C3 A9.
    valid += static_cast<char>(0xC0 | (byte >> 6));
    valid += static_cast<char>(0x80 | (byte & 0x3F));
  }
  return valid;
}
