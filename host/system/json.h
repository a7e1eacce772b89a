// The few pieces of JSON that linkhost writes, through nlohmann's JSON
// library, which escapes them and spells the numbers.
#ifndef ZELM_HOST_SYSTEM_JSON_H
#define ZELM_HOST_SYSTEM_JSON_H

#include <string>

// A quoted JSON string of a text whose bytes may be in any encoding: file
// names are the file system's bytes, module texts are in the host's code
// page. The longest runs of valid UTF-8 pass as they are; each other byte
// stands for the Latin-1 character of its value, so no text is refused and
// none loses a byte's worth of what it said. A reader gets back exactly
// the bytes of a UTF-8 name.
std::string jsonString(const std::string& text);
// A number that reads back as the same double; null for NaN and infinity.
std::string jsonNumber(double value);

// `text` as valid UTF-8, the way jsonString reads it.
std::string validUtf8(const std::string& text);

#endif
