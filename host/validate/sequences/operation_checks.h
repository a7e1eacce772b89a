// What the player holds each answer of the module to: the fixed answers and
// texts of the operations, and how it compares samples and text buffers.
#ifndef ZELM_HOST_VALIDATE_SEQUENCES_OPERATION_CHECKS_H
#define ZELM_HOST_VALIDATE_SEQUENCES_OPERATION_CHECKS_H

#include <cfloat>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "contract/audio_link_fields.h"
#include "contract/link_type_abi.h"
#include "host/hosting/menu_items.h"
#include "host/validate/sequences/operation_model.h"
#include "host/validate/sequences/operation_player.h"

// The record of one input: the first broken promise, with its step, and the
// digest of everything the host saw.
class PlayRecord {
 public:
  explicit PlayRecord(bool digesting);
  bool ok() const { return result.ok; }
  void fail(const std::string& what);
  void expect(bool holds, const char* what) {
    if (!holds) fail(what);
  }
  void mix(const void* bytes, std::size_t count);
  void mixInt(std::int64_t value) { mix(&value, sizeof value); }
  // NaNs made alike: which NaN comes out is the compiler's choice.
  void mixSamples(const double* samples, int count);

  PlayResult result;
  const char* operationName = "setting up";  // the operation being played

 private:
  bool digesting;
};

// What the model's indices stand for in the player: what the fields of the
// link must point at.
struct LinkExpectation {
  const link_abi::AudioLink* next = nullptr;
  const std::int32_t* frameSource = nullptr;
  BlockCallback callback = nullptr;  // null for no callback
  const void* callbackContext = nullptr;
  const double* input = nullptr;  // checked unless the model has no input
};

// Every field a host can see, against the model; `index` names the link in
// a failure.
void checkLink(PlayRecord& record, int index, const link_abi::AudioLinkFields& link,
               const ModelLink& m, const LinkExpectation& expected);
// What the link hands its routine, whatever an earlier routine did to it.
void checkHandover(PlayRecord& record, const link_abi::AudioLinkFields& link,
                   const ModelLink& m, const BlockDescriptor* block);
// A filtered block after Process: finite when it came in finite, and the
// filter's state that of the reference filter, finite and never subnormal.
void checkFilteredBlock(PlayRecord& record, const link_abi::AudioLinkFields& link,
                        const ModelLink& m, bool finiteBeforeTreatment);
// RouteOutput's copy into a destination of 512 samples filled with
// `sentinel`: the block's samples, and nothing past them.
void checkCopyOut(PlayRecord& record, const double* dest, const ModelLink& m,
                  double sentinel);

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
