#include "link/audio_link.h"

#include <cstring>

#include "link/block_memory.h"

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
      filterResetPending(false) {}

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

void AudioLink::RouteOutput(AudioLink* target, std::int32_t, std::int32_t, double* dest) {
  if (target != nullptr) {
    next = target;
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
