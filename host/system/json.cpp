#include "host/system/json.h"

#include <nlohmann/json.hpp>

#include "host/system/printable_text.h"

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
    valid += static_cast<char>(0xC0 | (byte >> 6));
    valid += static_cast<char>(0x80 | (byte & 0x3F));
  }
  return valid;
}

std::string jsonString(const std::string& text) {
  return nlohmann::json(validUtf8(text)).dump();
}

std::string jsonNumber(double value) { return nlohmann::json(value).dump(); }
