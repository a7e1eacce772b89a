// Texts that come from a module or the file system (export names, version
// texts, file names, what a module wrote) carry whatever bytes they were
// given: an escape sequence would drive the user's terminal, a byte that
// is no UTF-8 would make a report ill-formed. These give each reader a form
// it can take whole.
#ifndef ZELM_HOST_SYSTEM_PRINTABLE_TEXT_H
#define ZELM_HOST_SYSTEM_PRINTABLE_TEXT_H

#include <cstddef>
#include <string>

// The length of the valid UTF-8 sequence at `at`, 0 when there is none: no
// overlong form, no surrogate, nothing past U+10FFFF.
std::size_t utf8SequenceAt(const std::string& text, std::size_t at);

// `text` as valid UTF-8: the longest runs of valid UTF-8 as they are, each
// other byte read as the Latin-1 character of its value, so no text is
// refused and none loses a byte's worth of what it said. JSON's strings and
// XML read bytes this way.
std::string validUtf8(const std::string& text);

// For a terminal: valid UTF-8 of printable characters as it is; every
// control character (C0, DEL and C1, newlines and tabs included) and every
// byte that is no UTF-8 as "\xNN", so nothing a module wrote can move the
// cursor, retitle the window or clear the screen.
std::string terminalText(const std::string& text);

// For XML 1.0 character data and attribute values: markup characters as
// entities, bytes that are no UTF-8 read as Latin-1 (as JSON's strings do),
// and the characters XML 1.0 has no place for (C0 controls but tab,
// U+FFFE, U+FFFF) spelled "\xNN" or "\uFFFE" in the text.
std::string xmlText(const std::string& text);

// The bytes as lowercase hexadecimal, two digits each.
std::string hexBytes(const std::string& bytes);

#endif
