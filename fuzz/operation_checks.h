// What the player holds each answer of the module to: the fixed answers and
// texts of the operations, and how it compares samples and text buffers.
#ifndef ZELM_FUZZ_OPERATION_CHECKS_H
#define ZELM_FUZZ_OPERATION_CHECKS_H

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "fuzz/operation_model.h"

constexpr char expectedTypeName[] = "audio";
constexpr char expectedVersionText[] = "Orvasel version 1.00 by Halvick.";
constexpr std::uint32_t expectedLinkColour = 0x00800000;  // dark blue
constexpr std::int32_t expectedMenuItems = 2;             // in both menus
constexpr std::int32_t expectedHandlerQueryB = 8;

// What Initialize registers, in order: muted, DC offset, DC filter.
inline const char* const expectedStatusTexts[] = {
    "Information: Machine is muted. Unmute for sound.",
    "Warning: Machine has DC offset.",
    "Information: Machine is DC filter corrected. UnDC to remove filter.",
};

// A menu item's text, or null for an index that names no item.
const char* expectedHandlerMenuText(std::int32_t index);
const char* expectedLinkMenuText(const ModelLink& m, std::int32_t index);

// The message box of a handler menu item, as "caption: text", after the
// counter went to `counter`; null for an index that names no item.
const char* expectedHandlerMenuMessage(std::int32_t index, std::int32_t counter,
                                       char* buffer, std::size_t size);

inline bool isSubnormal(double value) {
  return value != 0.0 && std::fabs(value) < DBL_MIN;
}

// Equal bits, but any NaN equals any NaN: which NaN an operation on two NaNs
// yields depends on the order the compiler gives its operands.
inline bool sameSample(double a, double b) {
  if (a != a || b != b) return a != a && b != b;
  std::uint64_t bitsA, bitsB;
  std::memcpy(&bitsA, &a, sizeof a);
  std::memcpy(&bitsB, &b, sizeof b);
  return bitsA == bitsB;
}

// A buffer of the 19 bytes the host promises, and some beyond, to see
// that a text writes exactly its bytes and its NUL.
struct TextBuffer {
  static constexpr char sentinel = '\x5A';
  char bytes[40];
  TextBuffer() { std::memset(bytes, sentinel, sizeof bytes); }
  bool holdsExactly(const char* text) const {
    const std::size_t length = std::strlen(text);
    if (std::memcmp(bytes, text, length + 1) != 0) return false;
    for (std::size_t i = length + 1; i < sizeof bytes; ++i)
      if (bytes[i] != sentinel) return false;
    return true;
  }
  bool untouched() const {
    for (char c : bytes)
      if (c != sentinel) return false;
    return true;
  }
};

#endif
