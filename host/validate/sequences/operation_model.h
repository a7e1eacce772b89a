// The link as its operations describe it, written plainly: what the player
// expects of the module after each operation.
#ifndef ZELM_HOST_VALIDATE_SEQUENCES_OPERATION_MODEL_H
#define ZELM_HOST_VALIDATE_SEQUENCES_OPERATION_MODEL_H

#include <cstdint>

#include "host/hosting/reference_filter.h"
#include "host/validate/sequences/operation_encoding.h"

constexpr std::int32_t modelBlockSamples = 512;
constexpr std::int32_t modelMaxFrames = modelBlockSamples / 2;

struct ModelLink {
  int next = -1;
  int frameVariable = -1;
  int routine = -1;  // slot, or -1 for no callback
  bool muted = false, filterOn = false, blockDone = false;
  std::int32_t channels = 2, frames = 0;
  enum class InputKind { none, link, hostBuffer } inputKind = InputKind::none;
  int inputLink = -1;
  double samples[modelBlockSamples] = {};
  ReferenceFilter filter;
};

// A frame count as a link reads it from the host's variable.
std::int32_t clampFrames(std::int32_t count);
// The samples a block of `frames` frames of `channels` samples holds.
std::int32_t blockSampleCount(std::int32_t frames, std::int32_t channels);

// A new block: samples cleared, two channels, the frames of the variable.
void beginBlock(ModelLink& m, const std::int32_t* frameVariables);
// The filter switch of the link menu; switched on, the filter starts cleared.
void switchFilter(ModelLink& m);
// What a routine of this configuration makes of the block, as the model sees
// it: the samples it writes and the channel count it leaves.
void applyRoutine(const RoutineConfig& config, ModelLink& m);
// The block after the link's treatment: muted, then filtered.
void treatBlock(ModelLink& m);

#endif
