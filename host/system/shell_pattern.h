// A shell pattern as `--only` and `--exclude` take it, matched the same way
// on Linux and Windows (as fnmatch with no flags): `*` any run of
// characters, `/` and a leading `.` included; `?` any one; `[...]` one of a
// set, with ranges (`a-z`), classes (`[:digit:]`) and `!` or `^` first for
// its complement, `]` first for itself; `\` takes the next character as it
// is, and one at the pattern's end matches nothing. A bracket that never
// closes is the character `[`.
#ifndef ZELM_HOST_SYSTEM_SHELL_PATTERN_H
#define ZELM_HOST_SYSTEM_SHELL_PATTERN_H

#include <string>

bool matchesShellPattern(const std::string& pattern, const std::string& text);

#endif
