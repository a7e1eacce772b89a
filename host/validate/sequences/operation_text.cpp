/*
 * Carries a sequence between three forms: the player's bytes, a list of SequenceOperation, and the
 * text a person edits. The list is the middle form: bytes are split into it and joined from it,
 * text is written from it and parsed into it. Both ways into the list store the byte that
 * byteOfOperation gives, so an operation looks the same whichever form it came from.
 */
#include "host/validate/sequences/operation_text.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "host/validate/sequences/operation_encoding.h"

namespace {

// Indexed by an Operation's value, so operations.def must list the names in the enum's order.
constexpr const char* operationNames[operationCount] = {
#define ZELM_OPERATION(name, argumentBytes) #name,
#include "host/validate/sequences/operations.def"
#undef ZELM_OPERATION
};

// The byte the player reads as `operation`: the inverse of operationOfByte.
std::uint8_t byteOfOperation(Operation operation) {
  // Adding operationCount keeps the left side of % from going negative: linkQueryA gives 0, and an
  // operation one place before it would give operationCount - 1, not -1.
  return std::uint8_t((int(operation) - int(Operation::linkQueryA) + operationCount) %
                      operationCount);
}

std::string lineError(int line, const std::string& what) {
  return "line " + std::to_string(line) + ": " + what;
}

}  // namespace

const char* operationName(std::uint8_t operation) {
  return operationNames[int(operationOfByte(operation))];
}

std::vector<SequenceOperation> splitOperations(const std::vector<std::uint8_t>& bytes) {
  std::vector<SequenceOperation> operations;
  std::size_t position = 0;
  while (position < bytes.size()) {
    SequenceOperation operation;
    const Operation played = operationOfByte(bytes[position++]);
    // The byte stored is not always the byte read, so joining a split sequence may give different
    // bytes that play the same operations.
    operation.operation = byteOfOperation(played);
    // With a single byte 9 left for three arguments this gives 9 0 0; position then stays at the
    // size, which ends the outer loop.
    for (int i = 0; i < operationArgumentBytes[int(played)]; ++i)
      operation.arguments.push_back(position < bytes.size() ? bytes[position++] : 0);
    operations.push_back(std::move(operation));
  }
  return operations;
}

std::vector<std::uint8_t> joinOperations(
    const std::vector<SequenceOperation>& operations) {
  std::vector<std::uint8_t> bytes;
  for (const SequenceOperation& operation : operations) {
    bytes.push_back(operation.operation);
    // The bytes hold no lengths, so the argument count must be the operation's own: one too many
    // would be read as the next operation.
    bytes.insert(bytes.end(), operation.arguments.begin(), operation.arguments.end());
  }
  return bytes;
}

std::string operationText(const std::vector<SequenceOperation>& operations,
                          const std::string& origin) {
  std::string text = operationTextHeader;
  if (!origin.empty()) text += " (" + origin + ")";
  text += '\n';
  for (const SequenceOperation& operation : operations) {
    text += operationName(operation.operation);
    for (std::uint8_t argument : operation.arguments)
      text += ' ' + std::to_string(argument);
    text += '\n';
  }
  return text;
}

bool parseOperationText(const std::string& text,
                        std::vector<SequenceOperation>& operations, std::string& error) {
  operations.clear();
  std::istringstream lines(text);
  std::string line;
  int number = 0;
  bool headerSeen = false;
  while (std::getline(lines, line)) {
    ++number;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!headerSeen) {
      // Only the start of the line is compared, so an origin after the header passes unread.
      if (line.compare(0, std::strlen(operationTextHeader), operationTextHeader) != 0) {
        error = lineError(
            number, std::string("expected the header \"") + operationTextHeader + "\"");
        return false;
      }
      headerSeen = true;
      continue;
    }
    std::istringstream words(line);
    std::string name;
    if (!(words >> name) || name[0] == '#') continue;
    int found = -1;
    for (int i = 0; i < operationCount; ++i)
      if (name == operationNames[i]) found = i;
    if (found < 0) {
      error = lineError(number, "expected an operation's name, not \"" + name + "\"");
      return false;
    }
    SequenceOperation operation;
    operation.operation = byteOfOperation(Operation(found));
    operation.line = number;
    const int wanted = operationArgumentBytes[found];
    std::string word;
    while (words >> word) {
      char* end = nullptr;
      errno = 0;
      const long value = std::strtol(word.c_str(), &end, 10);
      // A word such as "12x" leaves end before its last character, and a number too long for a
      // long sets errno.
      if (*end != '\0' || errno != 0 || value < 0 || value > 255) {
        error = lineError(
            number, "expected an argument byte from 0 to 255, not \"" + word + "\"");
        return false;
      }
      operation.arguments.push_back(std::uint8_t(value));
    }
    // Nothing is padded with zeros here, unlike in splitOperations.
    if (int(operation.arguments.size()) != wanted) {
      error = lineError(number, name + " takes " + std::to_string(wanted) +
                                    " argument bytes, not " +
                                    std::to_string(operation.arguments.size()));
      return false;
    }
    operations.push_back(std::move(operation));
  }
  // Reached only when the text gave no line at all, as a wrong first line has already returned.
  if (!headerSeen) {
    error = lineError(1, std::string("expected the header \"") + operationTextHeader +
                             "\", found an empty file");
    return false;
  }
  return true;
}
