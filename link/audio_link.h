// One link of the "audio" type: the host's second table of operations.
//
// A link owns one block of interleaved stereo doubles. During a block it sums
// the blocks upstream links hand to it (MixInput), lets the host's routine
// work on the sum and treats it (Process: mute, DC filter), and hands it on
// (to `next`) or copies it out (RouteOutput with a null target).
//
// The 14 virtual operations are the interface: their order and argument
// counts, ignored arguments included, are binding. No destructor and no other
// virtual may be added. The host calls them on its audio thread; ToggleMute,
// ToggleFilter and GetStatus also run on its UI thread, so the two switches
// are atomics and the filter state is touched only by Process.
#ifndef ZELM_LINK_AUDIO_LINK_H
#define ZELM_LINK_AUDIO_LINK_H

#include <atomic>
#include <cstdint>

#include "plugin/host_contract.h"

class AudioLink {
 public:
  static constexpr std::int32_t blockSamples = 512;
  static constexpr std::int32_t tableEntries =
      10;  // buffer and channel tables, filter channels
  static constexpr std::int32_t channelCount = 2;
  static constexpr std::int32_t maxFrames = blockSamples / channelCount;

  // A new link: no target, no callback, unmuted, filter off, samples zero.
  AudioLink();

  // 1. Returns 0.
  virtual std::int32_t QueryA();
  // 2. Adds `input` into the samples, starting a new block first if the last
  // one is done. Adds nothing when muted or when no input was handed in.
  virtual void MixInput(std::int32_t, std::int32_t, std::int32_t);
  // 3. Runs the block: starts one if needed, calls the host's routine, mutes
  // and filters, and hands the samples to `next`. Marks the block done.
  virtual void Process();
  // 4. Hands the samples to `next`, if set.
  virtual void ForwardOutput();
  // 5. Does nothing.
  virtual void NotifyA(std::int32_t, std::int32_t);
  // 6.-8. Return false.
  virtual bool TestA(std::int32_t, std::int32_t);
  virtual bool TestB(std::int32_t, std::int32_t);
  virtual bool TestC(std::int32_t, std::int32_t);
  // 9.-10. Do nothing.
  virtual void NotifyB();
  virtual void NotifyC();
  // 11. Keeps the host's frames-per-block variable, which must outlive the
  // link, reads it at once and rebuilds the descriptor. Keeps the samples.
  virtual void AttachFrameCount(std::int32_t* frameCount);
  // 12. A non-null `target` becomes `next`. A null one copies the block's
  // frames × channels samples (at most 512) into `dest`; `next` stays.
  virtual void RouteOutput(AudioLink* target, std::int32_t, std::int32_t, double* dest);
  // 13. Appends the ids of the active statuses (muted, DC offset, DC filter,
  // in that order) to `list` and returns it.
  virtual StatusList* GetStatus(StatusList* list);
  // 14. Keeps the host's routine and the object it is called on; a null
  // routine switches the callback off.
  virtual void SetCallback(void* context, std::int32_t, BlockCallback routine);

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
  double samples[blockSamples];
  double* bufferPointers[tableEntries];
  double filterIn[tableEntries];
  double filterOut[tableEntries];
  bool blockDone;
  // Set by ToggleFilter when the filter comes on; Process clears the filter
  // state before it next filters, so the state has a single writer.
  std::atomic<bool> filterResetPending;

 private:
  void BeginBlock(const double* firstInput);
  void ApplyTreatment();
  void readFrameCount();
  void rebuildDescriptor();
  // frames × the current channel count, kept within the block.
  std::int32_t blockSampleCount() const;
};

static_assert(sizeof(std::atomic<bool>) == 1, "the switches keep the layout of a bool");

#endif
