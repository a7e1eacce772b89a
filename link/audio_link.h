// One link of the "audio" type: the host's second table of operations.
//
// A link owns one block of interleaved stereo doubles. During a block it sums
// the blocks upstream links hand to it (MixInput), lets the host's routine
// work on the sum and treats it (Process: mute, DC filter), and hands it on
// (to `next`) or copies it out (RouteOutput with a null target).
//
// The 14 operations of the table the contract declares (link_abi::AudioLink),
// each in the contract's slot; no other virtual may be added. The host calls
// them on its audio thread; ToggleMute,
// ToggleFilter and GetStatus also run on its UI thread, so the two switches
// are atomics and the filter state is touched only by Process.
#ifndef ZELM_LINK_AUDIO_LINK_H
#define ZELM_LINK_AUDIO_LINK_H

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "contract/audio_link_fields.h"
#include "contract/link_type_abi.h"

class AudioLink : public link_abi::AudioLink {
 public:
  // Entries of the buffer and channel tables, and channels of the filter.
  static constexpr std::int32_t tableEntries = link_abi::AudioLinkFields::tableEntries;

  // A new link: no target, no callback, unmuted, filter off, samples zero.
  AudioLink();

  // 1. Returns 0.
  std::int32_t QueryA() override;
  // 2. Adds `input` into the samples, starting a new block first if the last
  // one is done. Adds nothing when muted or when no input was handed in.
  void MixInput(std::int32_t, std::int32_t, std::int32_t) override;
  // 3. Runs the block: starts one if needed, calls the host's routine, mutes
  // and filters, and hands the samples to `next`. Marks the block done.
  void Process() override;
  // 4. Hands the samples to `next`, if set.
  void ForwardOutput() override;
  // 5. Does nothing.
  void NotifyA(std::int32_t, std::int32_t) override;
  // 6.-8. Return false.
  bool TestA(std::int32_t, std::int32_t) override;
  bool TestB(std::int32_t, std::int32_t) override;
  bool TestC(std::int32_t, std::int32_t) override;
  // 9.-10. Do nothing.
  void NotifyB() override;
  void NotifyC() override;
  // 11. Keeps the host's frames-per-block variable, which must outlive the
  // link, reads it at once and rebuilds the descriptor. Keeps the samples.
  void AttachFrameCount(std::int32_t* frameCount) override;
  // 12. A non-null `target` becomes `next`. A null one copies the block's
  // frames × channels samples (at most 512) into `dest`; `next` stays.
  void RouteOutput(link_abi::AudioLink* target, std::int32_t, std::int32_t,
                   double* dest) override;
  // 13. Appends the ids of the active statuses (muted, DC offset, DC filter,
  // in that order) to `list` and returns it.
  StatusList* GetStatus(StatusList* list) override;
  // 14. Keeps the host's routine and the object it is called on; a null
  // routine switches the callback off.
  void SetCallback(void* context, std::int32_t, BlockCallback routine) override;

  // The link menu's switches. Switching the filter on makes the next block it
  // filters start from a cleared state.
  void ToggleMute();
  void ToggleFilter();
  bool isMuted() const { return muted.load(std::memory_order_acquire); }
  bool isFilterOn() const { return filterOn.load(std::memory_order_acquire); }

  AudioLink* next;
  std::int32_t* frameSource;
  BlockDescriptor descriptor;
  void* callbackContext;
  BlockCallback callback;
  std::atomic<bool> muted;
  std::atomic<bool> filterOn;
  bool dcOffset;  // no operation sets it; reported by GetStatus when set
  std::int32_t channelCounts[tableEntries];
  std::int32_t frames;
  double* input;
  double samples[link_abi::blockSamples];
  double* bufferPointers[tableEntries];
  double filterIn[tableEntries];
  double filterOut[tableEntries];
  bool blockDone;
  // Set by ToggleFilter when the filter comes on; Process clears the filter
  // state before it next filters, so the state has a single writer.
  std::atomic<bool> filterResetPending;
  // Whether the last treatment filtered. A switch-on the audio side sees
  // after a block the filter left untouched clears the state too: a reset
  // the UI asked for may have been taken by a block that still saw the
  // switch on from before, and the switch-on it was meant for come later.
  bool filterWasOn;

 private:
  void BeginBlock(const double* firstInput);
  void ApplyTreatment();
  void readFrameCount();
  void rebuildDescriptor();
  // frames × the current channel count, kept within the block.
  std::int32_t blockSampleCount() const;
};

// The link's memory is the one the contract describes, field by field.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
#define ZELM_PINNED(field)                                                      \
  static_assert(                                                                \
      offsetof(AudioLink, field) == offsetof(link_abi::AudioLinkFields, field), \
      #field " is where the contract puts it")
ZELM_PINNED(next);
ZELM_PINNED(frameSource);
ZELM_PINNED(descriptor);
ZELM_PINNED(callbackContext);
ZELM_PINNED(callback);
ZELM_PINNED(muted);
ZELM_PINNED(filterOn);
ZELM_PINNED(dcOffset);
ZELM_PINNED(channelCounts);
ZELM_PINNED(frames);
ZELM_PINNED(input);
ZELM_PINNED(samples);
ZELM_PINNED(bufferPointers);
ZELM_PINNED(filterIn);
ZELM_PINNED(filterOut);
ZELM_PINNED(blockDone);
ZELM_PINNED(filterResetPending);
ZELM_PINNED(filterWasOn);
#undef ZELM_PINNED
#pragma GCC diagnostic pop
static_assert(sizeof(AudioLink) == sizeof(link_abi::AudioLinkFields),
              "no field beyond them");

#endif
