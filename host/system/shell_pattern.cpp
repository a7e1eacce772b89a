/*
 * Matches a text against a shell pattern by walking both byte by byte, and succeeds only if the
 * whole text is covered. A star tries the rest of the pattern at successive positions by
 * recursion. A bracket goes to a set matcher, which reports both membership and where the pattern
 * resumes.
 */
#include "host/system/shell_pattern.h"

#include <cctype>
#include <cstring>

namespace {

bool inClass(const std::string& name, unsigned char c) {
  if (name == "alnum") return std::isalnum(c) != 0;
  if (name == "alpha") return std::isalpha(c) != 0;
  if (name == "blank") return c == ' ' || c == '\t';
  if (name == "cntrl") return std::iscntrl(c) != 0;
  if (name == "digit") return std::isdigit(c) != 0;
  if (name == "graph") return std::isgraph(c) != 0;
  if (name == "lower") return std::islower(c) != 0;
  if (name == "print") return std::isprint(c) != 0;
  if (name == "punct") return std::ispunct(c) != 0;
  if (name == "space") return std::isspace(c) != 0;
  if (name == "upper") return std::isupper(c) != 0;
  if (name == "xdigit") return std::isxdigit(c) != 0;
  return false;
}

// The set that opens at pattern[at] ('['): whether `c` is in it, and where
// the pattern goes on after it. False when the bracket never closes.
bool matchSet(const std::string& pattern, std::size_t at, unsigned char c, bool& matched,
              std::size_t& next) {
  std::size_t i = at + 1;
  const bool negated = i < pattern.size() && (pattern[i] == '!' || pattern[i] == '^');
  if (negated) ++i;
  bool found = false;
  for (bool first = true; i < pattern.size(); first = false) {
    // A `]` in first place is a member, so `[]a]` holds `]` and `a`.
    if (pattern[i] == ']' && !first) {
      matched = found != negated;
      next = i + 1;
      return true;
    }
    // Without a closing `:]` this falls through, and the `[` is an ordinary member.
    if (pattern.compare(i, 2, "[:") == 0) {
      const std::size_t end = pattern.find(":]", i + 2);
      if (end != std::string::npos) {
        found = found || inClass(pattern.substr(i + 2, end - i - 2), c);
        i = end + 2;
        continue;
      }
    }
    if (pattern[i] == '\\' && i + 1 < pattern.size()) ++i;
    unsigned char low = static_cast<unsigned char>(pattern[i]);
    unsigned char high = low;
    // A `-` just before the closing `]` is a member too: `[a-]` holds `a` and `-`, while `[a-c]`
    // also takes `b`.
    if (i + 2 < pattern.size() && pattern[i + 1] == '-' && pattern[i + 2] != ']') {
      i += 2;
      if (pattern[i] == '\\' && i + 1 < pattern.size()) ++i;
      high = static_cast<unsigned char>(pattern[i]);
    }
    found = found || (c >= low && c <= high);
    ++i;
  }
  return false;
}

bool matchFrom(const std::string& pattern, std::size_t p, const std::string& text,
               std::size_t t) {
  while (p < pattern.size()) {
    const char token = pattern[p];
    if (token == '*') {
      while (p < pattern.size() && pattern[p] == '*') ++p;
      if (p == pattern.size()) return true;
      // The shortest run goes first: for `a*bc` on `abbc`, the rest `bc` fails at 1 and matches at
      // 2.
      for (std::size_t from = t; from <= text.size(); ++from)
        if (matchFrom(pattern, p, text, from)) return true;
      return false;
    }
    if (t == text.size()) return false;
    if (token == '?') {
      ++p;
      ++t;
      continue;
    }
    if (token == '[') {
      bool matched = false;
      std::size_t next = 0;
      // For a bracket that never closes, `p` stays put and the `[` is compared literally below.
      if (matchSet(pattern, p, static_cast<unsigned char>(text[t]), matched, next)) {
        if (!matched) return false;
        p = next;
        ++t;
        continue;
      }
    }
    // The increment moves on to the escaped character, so `\*` matches only a star.
    if (token == '\\' && ++p == pattern.size()) return false;  // escapes nothing
    if (pattern[p] != text[t]) return false;
    ++p;
    ++t;
  }
  return t == text.size();
}

}  // namespace

bool matchesShellPattern(const std::string& pattern, const std::string& text) {
  return matchFrom(pattern, 0, text, 0);
}
