/*
 * Predicts what a link's block holds, for the player to compare with the module. Once a block is
 * done the player calls beginBlock, and for a link with a routine applyRoutine and then
 * treatBlock. They work in place on one ModelLink, so that order matters.
 */
#include "host/validate/sequences/operation_model.h"

#include <cstring>

std::int32_t clampFrames(std::int32_t count) {
  return count < 0 ? 0 : count > modelMaxFrames ? modelMaxFrames : count;
}

std::int32_t blockSampleCount(std::int32_t frames, std::int32_t channels) {
  // In 64 bits, since 256 frames of INT_MAX channels overflow 32; -5 channels give 0 samples.
  const std::int64_t count = std::int64_t{frames} * channels;
  return count <= 0                  ? 0
         : count > modelBlockSamples ? modelBlockSamples
                                     : std::int32_t(count);
}

void beginBlock(ModelLink& m, const std::int32_t* frameVariables) {
  std::memset(m.samples, 0, sizeof m.samples);
  m.channels = 2;
  m.frames = m.frameVariable < 0 ? 0 : clampFrames(frameVariables[m.frameVariable]);
  m.blockDone = false;
}

void switchFilter(ModelLink& m) {
  m.filterOn = !m.filterOn;
  if (m.filterOn) m.filter = ReferenceFilter();
}

void applyRoutine(const RoutineConfig& config, ModelLink& m) {
  switch (config.kind) {
    case RoutineKind::leaveAsIs:
      break;
    case RoutineKind::writeWholeBlock:
      fillPattern(config, m.samples, modelBlockSamples);
      break;
    default:
      fillPattern(config, m.samples, m.frames * 2);
      break;
  }
  if (config.kind == RoutineKind::tamperChannels ||
      config.kind == RoutineKind::tamperEverything)
    m.channels = config.channelTamper;
}

void treatBlock(ModelLink& m) {
  // Muting comes first, so the filter runs over silence and its state moves on.
  if (m.muted) std::memset(m.samples, 0, sizeof m.samples);
  if (m.filterOn) m.filter.run(m.samples, m.frames, m.channels);
}
