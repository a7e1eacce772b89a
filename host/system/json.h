// linkhost's JSON documents, built as data and printed in the layout its
// reports keep: a tree of values (objects with their keys in the order they
// were added, arrays, strings, numbers, true and false, null) in which each
// object and array says whether it stays on one line or puts each item on
// a line of its own. nlohmann's JSON library escapes the strings and spells
// the numbers.
//
// A string holds bytes in any encoding: file names are the file system's
// bytes, module texts are in the host's code page. In print, the longest
// runs of valid UTF-8 pass as they are; each other byte stands for the
// Latin-1 character of its value, so no text is refused and none loses a
// byte's worth of what it said. A reader gets back exactly the bytes of a
// UTF-8 name.
#ifndef ZELM_HOST_SYSTEM_JSON_H
#define ZELM_HOST_SYSTEM_JSON_H

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

class JsonValue {
 public:
  // oneLine: [1, 2] and {"a": 1, "b": 2}, on the line where it opens.
  // linePerItem: each item on a line of its own, two spaces further in
  // than the line where it opens, and the closing bracket on a line of its
  // own, back at that line's indentation:
  //   "rows": [
  //     [1, 2],
  //     [3, 4]
  //   ]
  // Empty, either is [] or {}.
  enum class Layout { oneLine, linePerItem };
  using Member = std::pair<std::string, JsonValue>;

  JsonValue() = default;  // null
  JsonValue(std::nullptr_t) {}
  JsonValue(bool value) : kind(Kind::boolean), boolean(value) {}
  // Any integer that a 64-bit signed one holds.
  template <typename Integer,
            typename = std::enable_if_t<
                std::is_integral_v<Integer> && !std::is_same_v<Integer, bool> &&
                (std::is_signed_v<Integer> || sizeof(Integer) < sizeof(std::int64_t))>>
  JsonValue(Integer value) : kind(Kind::integer), integer(value) {}
  // Spelled so that it reads back as the same double; NaN and infinity
  // print as null.
  JsonValue(double value) : kind(Kind::real), real(value) {}
  JsonValue(std::string bytes) : kind(Kind::string), bytes(std::move(bytes)) {}
  JsonValue(const char* bytes) : JsonValue(std::string(bytes)) {}

  static JsonValue array(Layout layout = Layout::oneLine);
  static JsonValue object(Layout layout = Layout::oneLine);
  static JsonValue object(std::initializer_list<Member> members,
                          Layout layout = Layout::oneLine);

  // Adds an array's next item; returns the array.
  JsonValue& push(JsonValue item);
  // Adds an object's next member, after those added before it (a key is
  // not checked for repeats); returns the object.
  JsonValue& add(std::string key, JsonValue value);

  // The value as a whole document: its text and a newline.
  std::string documentText() const;

 private:
  enum class Kind { null, boolean, integer, real, string, array, object };
  void print(std::string& text, std::size_t indentation) const;

  Kind kind = Kind::null;
  Layout layout = Layout::oneLine;
  bool boolean = false;
  std::int64_t integer = 0;
  double real = 0;
  std::string bytes;
  std::vector<JsonValue> items;
  std::vector<Member> members;
};

#endif
