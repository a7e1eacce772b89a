// The few pieces of JSON that linkhost writes.
#ifndef ZELM_HOST_JSON_H
#define ZELM_HOST_JSON_H

#include <string>

// A quoted JSON string. Module texts are byte strings in the host's code
// page, so bytes from 0x80 up are written as the code points of Latin-1.
std::string jsonString(const std::string& text);
// A number that reads back as the same double; null for NaN and infinity.
std::string jsonNumber(double value);

#endif
