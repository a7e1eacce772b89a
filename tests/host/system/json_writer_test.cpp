// linkhost's JSON documents: the layout each container asks for, the
// spelling of numbers, and strings of arbitrary bytes.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "host/system/json.h"

namespace {

using Layout = JsonValue::Layout;

TEST(JsonWriter, EachContainerKeepsItsLayoutIndentedFromTheLineItOpensOn) {
  // A container opened with linePerItem puts each item on its own line; one opened without a
  // layout, such as [1, 2], stays on one line. An item of a broken container is indented two
  // spaces deeper than the line its bracket opens on, and the closing bracket goes back to that
  // line's indent.
  JsonValue rows = JsonValue::array(Layout::linePerItem);
  rows.push(JsonValue::array().push(1).push(2)).push(JsonValue::array().push(3));
  JsonValue items = JsonValue::array(Layout::linePerItem);
  items.push(JsonValue::object({{"id", 1}, {"rows", rows}})).push("last");
  // `items` goes into this document and into the second one below. Its rows stand six spaces in
  // here and four there, so the indent has to come from where a value is printed, not from the
  // value itself.
  const JsonValue inner = JsonValue::object({{"a", 1}, {"items", items}});
  EXPECT_EQ(JsonValue::object({{"inner", inner}, {"end", true}}, Layout::linePerItem)
                .documentText(),
            "{\n"
            "  \"inner\": {\"a\": 1, \"items\": [\n"
            "    {\"id\": 1, \"rows\": [\n"
            "      [1, 2],\n"
            "      [3]\n"
            "    ]},\n"
            "    \"last\"\n"
            "  ]},\n"
            "  \"end\": true\n"
            "}\n");
  // A one-line document whose arrays take a line per item, as validate's.
  JsonValue checks = JsonValue::array(Layout::linePerItem);
  checks.push(JsonValue::object({{"name", "x"}}));
  // Both arrays open on lines with no indent, the second on the line that closes the first, so the
  // items of both stand two spaces in.
  EXPECT_EQ(JsonValue::object({{"checks", checks}, {"outputs", items}}).documentText(),
            "{\"checks\": [\n"
            "  {\"name\": \"x\"}\n"
            "], \"outputs\": [\n"
            "  {\"id\": 1, \"rows\": [\n"
            "    [1, 2],\n"
            "    [3]\n"
            "  ]},\n"
            "  \"last\"\n"
            "]}\n");
}

TEST(JsonWriter, EmptyContainersStayOnTheirLine) {
  // The outer object has two members and follows the layout, while the empty containers inside it
  // print as [] and {} even when asked for a line per item.
  for (const Layout layout : {Layout::oneLine, Layout::linePerItem})
    EXPECT_EQ(JsonValue::object({{"array", JsonValue::array(layout)},
                                 {"object", JsonValue::object(layout)}},
                                layout)
                  .documentText(),
              layout == Layout::oneLine ? "{\"array\": [], \"object\": {}}\n"
                                        : "{\n  \"array\": [],\n  \"object\": {}\n}\n");
}

TEST(JsonWriter, NumbersReadBackAsTheyWereAndOnlyFiniteOnesAreNumbers) {
  // The C++ type decides the spelling: the integer 0 prints as 0, the double 0.0 keeps its
  // fraction, and false is not taken for a number. The integer limits would show a narrowing to 32
  // bits or a negation that overflows. 61.49506226625015 needs all of its 16 digits to read back
  // as the same double, while 0.1 must not grow a tail of them. JSON has no spelling for NaN or
  // infinity, hence null.
  const struct {
    JsonValue value;
    const char* text;
  } cases[] = {
      {0, "0"},
      {-17, "-17"},
      {std::numeric_limits<std::int64_t>::min(), "-9223372036854775808"},
      {std::numeric_limits<std::uint32_t>::max(), "4294967295"},
      {0.0, "0.0"},
      {2.0, "2.0"},
      {0.1, "0.1"},
      {61.49506226625015, "61.49506226625015"},
      {1e308, "1e+308"},
      {-1.5e-300, "-1.5e-300"},
      {std::nan(""), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {false, "false"},
      {nullptr, "null"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(JsonValue::array().push(c.value).documentText(),
              std::string("[") + c.text + "]\n");
}

TEST(JsonWriter, StringsTakeAnyBytesValidUtf8AsItIsOtherBytesAsLatin1) {
  // A byte that is no part of valid UTF-8 is taken as the Latin-1 character of that number and
  // written as two bytes: \xe9 becomes \xc3\xa9. In the cut sequence \xc3 lacks its continuation
  // byte, so it is converted alone and the dash after it is kept. The surrogate's three bytes
  // become three characters. Of the control characters, those below 0x20 are escaped, but \x7f
  // goes through as it is.
  const struct {
    std::string bytes;
    std::string text;
  } cases[] = {
      {"plain", "\"plain\""},
      {"caf\xc3\xa9 \xf0\x9f\x8e\xb5", "\"caf\xc3\xa9 \xf0\x9f\x8e\xb5\""},
      {"mod\xe9.so", "\"mod\xc3\xa9.so\""},
      {"\xc3-\xff", "\"\xc3\x83-\xc3\xbf\""},  // a cut sequence, a byte no UTF-8 has
      {"\xed\xa0\x80", "\"\xc3\xad\xc2\xa0\xc2\x80\""},  // a surrogate is no UTF-8
      {"\"q\\\n\t\x01\x7f", "\"\\\"q\\\\\\n\\t\\u0001\x7f\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(JsonValue(c.bytes).documentText(), c.text + "\n") << c.bytes;
    // Keys are strings too.
    EXPECT_EQ(JsonValue::object({{c.bytes, 1}}).documentText(), "{" + c.text + ": 1}\n")
        << c.bytes;
  }
}

}  // namespace
