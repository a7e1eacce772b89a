// A sequence of operations as a person reads and edits it: a header line
// naming the format and where the sequence came from, then one operation a
// line, its name and its argument bytes as decimal numbers, in the order the
// player reads them (operation_encoding.h says what each byte picks):
//   linkhost operation sequence 1 (seed 7, sequence 12)
//   linkSetCallback 0 1 0 0 0 0
//   handlerRunLinkMenuItem 0 0 0
//   linkProcess 0
// A line that is empty or starts with '#' is a comment.
#ifndef ZELM_HOST_VALIDATE_SEQUENCES_OPERATION_TEXT_H
#define ZELM_HOST_VALIDATE_SEQUENCES_OPERATION_TEXT_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

constexpr char operationTextHeader[] = "linkhost operation sequence 1";

// One operation of a sequence: its byte and its argument bytes.
struct SequenceOperation {
  std::uint8_t operation = 0;
  std::vector<std::uint8_t> arguments;
  int line = 0;  // in the text it was read from; 0: not read from a text
};

// The operations the player reads from `bytes`; an operation cut short by
// the end of the bytes gets zeros, as the player reads past the end.
std::vector<SequenceOperation> splitOperations(const std::vector<std::uint8_t>& bytes);
std::vector<std::uint8_t> joinOperations(
    const std::vector<SequenceOperation>& operations);

// The text of the operations; `origin` goes into the header's parentheses
// (empty: none).
std::string operationText(const std::vector<SequenceOperation>& operations,
                          const std::string& origin);

// False, with `error` naming the line and what was expected there, for a
// text that is not a sequence of this format.
bool parseOperationText(const std::string& text,
                        std::vector<SequenceOperation>& operations, std::string& error);

// The name of the operation an operation byte plays, as the text has it.
const char* operationName(std::uint8_t operation);

#endif
