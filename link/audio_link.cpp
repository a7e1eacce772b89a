#include "link/audio_link.h"

#include "link/block_memory.h"
#include "link/dc_filter.h"
#include "link/status_table.h"

using link_abi::blockSamples;
using link_abi::channelCount;
using link_abi::maxFrames;

AudioLink::AudioLink()
    : next(nullptr),
      frameSource(nullptr),
      descriptor{bufferPointers, 0, channelCounts, 1},
      callbackContext(nullptr),
      callback(nullptr),
      muted(false),
      filterOn(false),
      dcOffset(false),
      channelCounts{channelCount},
      frames(0),
      input(nullptr),
      samples{},
      bufferPointers{samples},
      filterIn{},
      filterOut{},
      blockDone(false),
      filterResetPending(false),
      filterWasOn(false) {}

std::int32_t AudioLink::QueryA() { return 0; }

void AudioLink::MixInput(std::int32_t, std::int32_t, std::int32_t) {
  const bool adds = !muted.load(std::memory_order_acquire) && input != nullptr;
  if (blockDone) {
    // The first sum of a block is added to the cleared samples in the pass
    // that clears them.
    BeginBlock(adds ? input : nullptr);
    return;
  }
  if (adds) addSamples(samples, input, blockSampleCount());
}

void AudioLink::Process() {
  if (blockDone) BeginBlock(nullptr);
  blockDone = true;
  if (callback != nullptr) {
    callback(callbackContext, &descriptor);
    ApplyTreatment();
  }
  if (next != nullptr) next->input = samples;
}

void AudioLink::ForwardOutput() {
  if (next != nullptr) next->input = samples;
}

void AudioLink::NotifyA(std::int32_t, std::int32_t) {}
bool AudioLink::TestA(std::int32_t, std::int32_t) { return false; }
bool AudioLink::TestB(std::int32_t, std::int32_t) { return false; }
bool AudioLink::TestC(std::int32_t, std::int32_t) { return false; }
void AudioLink::NotifyB() {}
void AudioLink::NotifyC() {}

void AudioLink::AttachFrameCount(std::int32_t* frameCount) {
  frameSource = frameCount;
  readFrameCount();
  rebuildDescriptor();
}

void AudioLink::RouteOutput(link_abi::AudioLink* target, std::int32_t, std::int32_t,
                            double* dest) {
  if (target != nullptr) {
    // A host hands only links of this module as targets.
    next = static_cast<AudioLink*>(target);
    return;
  }
  copySamples(dest, samples, blockSampleCount());
}

StatusList* AudioLink::GetStatus(StatusList* list) {
  if (muted.load(std::memory_order_acquire))
    list->items[list->count++] = statusTable.muted;
  if (dcOffset) list->items[list->count++] = statusTable.dcOffset;
  if (filterOn.load(std::memory_order_acquire))
    list->items[list->count++] = statusTable.dcFilter;
  return list;
}

void AudioLink::SetCallback(void* context, std::int32_t, BlockCallback routine) {
  callbackContext = context;
  callback = routine;
}

void AudioLink::ToggleMute() {
  // A compare-exchange, so that two threads switching at once lose neither.
  bool current = muted.load(std::memory_order_relaxed);
  while (!muted.compare_exchange_weak(current, !current, std::memory_order_acq_rel)) {
  }
}

void AudioLink::ToggleFilter() {
  bool current = filterOn.load(std::memory_order_relaxed);
  for (;;) {
    // Request the reset before the switch is seen on, so that Process never
    // filters a newly switched-on block from old state.
    if (!current) filterResetPending.store(true, std::memory_order_release);
    if (filterOn.compare_exchange_weak(current, !current, std::memory_order_acq_rel))
      return;
  }
}

void AudioLink::ApplyTreatment() {
  if (muted.load(std::memory_order_acquire)) clearSamples(samples, blockSamples);
  if (!filterOn.load(std::memory_order_acquire)) {
    filterWasOn = false;
    return;
  }
  const bool switchedOnSinceLastTreatment = !filterWasOn;
  filterWasOn = true;
  // A plain load first: the exchange, a locked instruction, only when a
  // reset is asked for. A pending reset is taken even when the switch-on
  // clears the state anyway, so that it does not clear it again later.
  const bool resetAskedFor =
      filterResetPending.load(std::memory_order_acquire) &&
      filterResetPending.exchange(false, std::memory_order_acq_rel);
  if (resetAskedFor || switchedOnSinceLastTreatment) {
    for (std::int32_t channel = 0; channel < tableEntries; ++channel) {
      filterIn[channel] = 0.0;
      filterOut[channel] = 0.0;
    }
  }
  // The host may have rewritten the channel table during its routine; the
  // count is honoured as far as the block and the state reach.
  const std::int32_t stride = channelCounts[0];
  if (stride <= 0 || frames <= 0) return;
  const std::int32_t filteredChannels = stride < tableEntries ? stride : tableEntries;
  const std::int32_t framesInBlock = blockSamples / stride;
  const std::int32_t filteredFrames = frames < framesInBlock ? frames : framesInBlock;
  runDcFilter(samples, filteredFrames, stride, filteredChannels, filterIn, filterOut);
}

// The samples start cleared, with `firstInput` (another link's samples, or
// this link's own, cleared first) added when it is not null.
void AudioLink::BeginBlock(const double* firstInput) {
  readFrameCount();
  rebuildDescriptor();
  if (firstInput != nullptr && firstInput != samples)
    startSum(samples, firstInput, blockSampleCount(), blockSamples);
  else
    clearSamples(samples, blockSamples);
  blockDone = false;
}

// The host's count is clamped to what the block holds; a link that was never
// given the host's variable runs blocks of no frames.
void AudioLink::readFrameCount() {
  std::int32_t count = frameSource != nullptr ? *frameSource : 0;
  if (count < 0) count = 0;
  if (count > maxFrames) count = maxFrames;
  frames = count;
  descriptor.frames = count;
}

// The host may rewrite the descriptor and the channel table during its
// routine; each block start and each attach puts them back.
void AudioLink::rebuildDescriptor() {
  channelCounts[0] = channelCount;
  bufferPointers[0] = samples;
  descriptor.buffers = bufferPointers;
  descriptor.channelCounts = channelCounts;
  descriptor.bufferCount = 1;
}

std::int32_t AudioLink::blockSampleCount() const {
  const std::int64_t count = std::int64_t{frames} * channelCounts[0];
  if (count <= 0) return 0;
  return count > blockSamples ? blockSamples : static_cast<std::int32_t>(count);
}
