/*
 * Builds a tree of JSON values and writes it as text. push() and add() fill a container, and
 * documentText() starts the recursive print(), which passes each nested value its indentation.
 * Layout is chosen per container, so a one-line array can sit inside an object spread over lines.
 */
#include "host/system/json.h"

#include <nlohmann/json.hpp>

#include "host/system/printable_text.h"

namespace {

// dump() throws on invalid UTF-8, so the bytes go through validUtf8 first.
std::string quoted(const std::string& bytes) {
  return nlohmann::json(validUtf8(bytes)).dump();
}

}  // namespace

JsonValue JsonValue::array(Layout layout) {
  JsonValue array;
  array.kind = Kind::array;
  array.layout = layout;
  return array;
}

JsonValue JsonValue::object(Layout layout) {
  JsonValue object;
  object.kind = Kind::object;
  object.layout = layout;
  return object;
}

JsonValue JsonValue::object(std::initializer_list<Member> members, Layout layout) {
  JsonValue object = JsonValue::object(layout);
  object.members = members;
  return object;
}

JsonValue& JsonValue::push(JsonValue item) {
  items.push_back(std::move(item));
  return *this;
}

// Members keep the order they were added in, and a repeated key is not looked for.
JsonValue& JsonValue::add(std::string key, JsonValue value) {
  members.emplace_back(std::move(key), std::move(value));
  return *this;
}

std::string JsonValue::documentText() const {
  std::string text;
  print(text, 0);
  return text + "\n";
}

// `indentation`: that of the line on which the value starts.
void JsonValue::print(std::string& text, std::size_t indentation) const {
  switch (kind) {
    case Kind::null:
      text += "null";
      return;
    case Kind::boolean:
      text += boolean ? "true" : "false";
      return;
    case Kind::integer:
      text += std::to_string(integer);
      return;
    case Kind::real:
      // The library writes NaN and infinities as null, since JSON has no such numbers.
      text += nlohmann::json(real).dump();
      return;
    case Kind::string:
      text += quoted(bytes);
      return;
    case Kind::array:
    case Kind::object:
      break;
  }
  const bool isObject = kind == Kind::object;
  const std::size_t count = isObject ? members.size() : items.size();
  text += isObject ? '{' : '[';
  // An empty container stays on one line, as [] or {}.
  const bool linePerItem = layout == Layout::linePerItem && count > 0;
  const std::size_t itemIndentation = linePerItem ? indentation + 2 : indentation;
  for (std::size_t i = 0; i < count; ++i) {
    if (linePerItem)
      text += (i == 0 ? "\n" : ",\n") + std::string(itemIndentation, ' ');
    else if (i > 0)
      text += ", ";
    if (isObject) {
      text += quoted(members[i].first) + ": ";
      members[i].second.print(text, itemIndentation);
    } else {
      items[i].print(text, itemIndentation);
    }
  }
  // The closing bracket lines up with the line the value began on: at indentation 2, items sit at
  // 4 and the bracket at 2.
  if (linePerItem) text += "\n" + std::string(indentation, ' ');
  text += isObject ? '}' : ']';
}
