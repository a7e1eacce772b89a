// What a link keeps in its memory, from the table pointer on, for programs
// that inspect a link beside its operations (tests, the fuzz player, the
// benchmarks). A host of the module touches none of it and needs none of
// this header; such a program may write `input`, as an upstream link's
// Process does, or plant a filter state between blocks. The module holds its
// link to these offsets.
#ifndef ZELM_CONTRACT_AUDIO_LINK_FIELDS_H
#define ZELM_CONTRACT_AUDIO_LINK_FIELDS_H

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "contract/link_type_abi.h"

namespace link_abi {

struct AudioLinkFields {
  // Entries of the buffer and channel tables, and channels of the filter.
  static constexpr std::int32_t tableEntries = 10;

  const void* table;
  AudioLink* next;
  std::int32_t* frameSource;
  BlockDescriptor descriptor;  // what the host's routine is handed
  void* callbackContext;
  BlockCallback callback;
  std::atomic<bool> muted;
  std::atomic<bool> filterOn;
  bool dcOffset;
  std::int32_t channelCounts[tableEntries];
  std::int32_t frames;
  double* input;  // the samples an upstream link handed in
  double samples[blockSamples];
  double* bufferPointers[tableEntries];
  double filterIn[tableEntries];
  double filterOut[tableEntries];
  bool blockDone;  // Process ran; the next MixInput or Process starts a block
  std::atomic<bool> filterResetPending;
  bool filterWasOn;  // the last treatment filtered; the audio side's alone
};

inline const AudioLinkFields& fieldsOf(const AudioLink* link) {
  return *reinterpret_cast<const AudioLinkFields*>(link);
}
inline AudioLinkFields& fieldsOf(AudioLink* link) {
  return *reinterpret_cast<AudioLinkFields*>(link);
}

}  // namespace link_abi

static_assert(sizeof(std::atomic<bool>) == 1, "the switches keep the layout of a bool");
static_assert(offsetof(link_abi::AudioLinkFields, next) == sizeof(void*),
              "the fields follow the table pointer");

#endif
