// What linkhost prints of a text a module or the file system gave it.
#include "host/system/printable_text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct Shown {
  std::string given;
  std::string onTerminal;
  std::string inXml;
};

TEST(PrintableText, ControlsAndStrayBytesAreSpelledNeverPassedThrough) {
  const Shown cases[] = {
      {"plain text", "plain text", "plain text"},
      {"caf\xc3\xa9", "caf\xc3\xa9", "caf\xc3\xa9"},  // UTF-8 as it is
      {"\x1b[2J", "\\x1b[2J", "\\x1b[2J"},            // a screen clear
      {"\x1b]0;title\x07", "\\x1b]0;title\\x07", "\\x1b]0;title\\x07"},
      {"mod\xe9.so", "mod\\xe9.so",
       "mod\xc3\xa9.so"},  // Latin-1: escaped; in XML, read as Latin-1
      {"\xc2\x9b"
       "31m",
       "\\xc2\\x9b31m",
       "\xc2\x9b"
       "31m"},  // C1's CSI
      {"a\nb\tc\x7f", "a\\x0ab\\x09c\\x7f", "a&#10;b&#9;c\x7f"},
      {"<&\">", "<&\">", "&lt;&amp;&quot;&gt;"},
      {"\xef\xbf\xbe", "\xef\xbf\xbe", "\\uFFFE"},  // no character in XML 1.0
      {"\xed\xa0\x80", "\\xed\\xa0\\x80",
       "\xc3\xad\xc2\xa0\xc2\x80"},  // a surrogate is no UTF-8
  };
  for (const Shown& shown : cases) {
    EXPECT_EQ(terminalText(shown.given), shown.onTerminal) << shown.given;
    EXPECT_EQ(xmlText(shown.given), shown.inXml) << shown.given;
  }
  EXPECT_EQ(hexBytes("mod\xe9"), "6d6f64e9");
}

}  // namespace
