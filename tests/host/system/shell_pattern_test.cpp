// --only and --exclude match check names the same way on Linux and
// Windows: as the C library's fnmatch with no flags, which linkhost used
// before it had a matcher of its own for both systems.
#include "host/system/shell_pattern.h"

#include <fnmatch.h>
#include <gtest/gtest.h>

#include <string>

namespace {

// The expected answers come from calling the system's own fnmatch on each pair of pattern and
// name, not from a table. A new pattern or name therefore needs no expected result, but the test
// builds only where fnmatch.h exists.
TEST(ShellPattern, MatchesAsFnmatchDoes) {
  // Several stars, as in "f*r.b*-1?", make a matcher go back and retry: against
  // "filter.bit-exact-17" the first star takes "ilte", the second "it-exact" and the question mark
  // 7. In "[]]" the first bracket after the opening one is a member of the set, so the pattern
  // matches "]". Unclosed sets, a trailing backslash, a reversed range and an unknown class are
  // here because matchers easily differ on them.
  const char* const patterns[] = {"",
                                  "*",
                                  "?",
                                  "filter",
                                  "filter.*",
                                  "filter*",
                                  "*.completes",
                                  "f*r.b*-1?",
                                  "s[eo][qa]*",
                                  "[!f]*",
                                  "[^f]*",
                                  "[a-c]*",
                                  "[]]",
                                  "[!]]*",
                                  "[",
                                  "a[",
                                  "[a-",
                                  "\\*",
                                  "a\\",
                                  "\\[a]",
                                  "*[[:digit:]]",
                                  "[[:alpha:]]*",
                                  "[[:nothing:]]",
                                  "**x",
                                  "a*b*c",
                                  "*-*-*",
                                  ".*",
                                  "threads.mute-*",
                                  "[z-a]",
                                  "[-a]*",
                                  "[a-]*"};
  // Names made of the special characters themselves show whether an escaped or unclosed one is
  // taken literally: "\\*" has to match "*" and not "x". With no flags a leading dot is an
  // ordinary character, so "*" matches ".hidden" too.
  const char* const names[] = {"",
                               "f",
                               "filter",
                               "filter.bit-exact-17",
                               "filter.completes",
                               "sequences",
                               "soak.finite",
                               "binary",
                               "]",
                               "*",
                               "[",
                               "a[",
                               "a\\",
                               "[a]",
                               "a",
                               "x",
                               "abc",
                               "a-b-c",
                               ".hidden",
                               "threads.mute-on",
                               "-",
                               "calls.link-table-stack-12"};
  for (const char* pattern : patterns)
    for (const char* name : names)
      EXPECT_EQ(matchesShellPattern(pattern, name), fnmatch(pattern, name, 0) == 0)
          << "pattern \"" << pattern << "\", name \"" << name << "\"";
}

}  // namespace
