#include "link/dc_filter.h"

#include <cfloat>
#include <cmath>

#include "link/audio_link.h"

namespace {

// True for outputs that need no settling: normal and finite. NaN is not.
inline bool isOrdinary(double y) {
  const double magnitude = std::fabs(y);
  return magnitude >= DBL_MIN && magnitude <= DBL_MAX;
}

// The rare cases, kept off the recurrence's critical path by a branch that
// the ordinary case predicts: subnormal (and zero) to 0.0, overflow to the
// largest finite double of its sign, NaN left for the block's end to clear.
inline double settle(double y) {
  if (std::isnan(y)) return y;
  if (std::fabs(y) < DBL_MIN) return 0.0;
  return std::copysign(DBL_MAX, y);
}

inline double filterStep(double x, double previousInput, double previousOutput) {
  const double y = (x - previousInput) + previousOutput * dcFilterCoefficient;
  return __builtin_expect(isOrdinary(y), 1) ? y : settle(y);
}

// What a block leaves behind must be a sound starting point for the next:
// finite and never subnormal.
inline void settleState(double& previousInput, double& previousOutput) {
  if (!std::isfinite(previousInput) || !std::isfinite(previousOutput)) {
    previousInput = 0.0;
    previousOutput = 0.0;
    return;
  }
  if (std::fabs(previousInput) < DBL_MIN) previousInput = 0.0;
  if (std::fabs(previousOutput) < DBL_MIN) previousOutput = 0.0;
}

// The stereo case, which is every block the link makes: both channels'
// states live in locals for the whole block, so the recurrence costs one
// multiply and one add per frame and no memory round trip.
void filterStereo(double* samples, std::int32_t frames, double* previousInput,
                  double* previousOutput) {
  double inLeft = previousInput[0];
  double inRight = previousInput[1];
  double outLeft = previousOutput[0];
  double outRight = previousOutput[1];
  for (std::int32_t frame = 0; frame < frames; ++frame) {
    const double xLeft = samples[2 * frame];
    const double xRight = samples[2 * frame + 1];
    outLeft = filterStep(xLeft, inLeft, outLeft);
    outRight = filterStep(xRight, inRight, outRight);
    inLeft = xLeft;
    inRight = xRight;
    samples[2 * frame] = outLeft;
    samples[2 * frame + 1] = outRight;
  }
  previousInput[0] = inLeft;
  previousInput[1] = inRight;
  previousOutput[0] = outLeft;
  previousOutput[1] = outRight;
}

}  // namespace

void runDcFilter(double* samples, std::int32_t frames, std::int32_t stride,
                 std::int32_t filteredChannels, double* previousInput,
                 double* previousOutput) {
  if (frames <= 0 || stride <= 0 || filteredChannels <= 0) return;
  if (stride == 2 && filteredChannels == 2) {
    filterStereo(samples, frames, previousInput, previousOutput);
  } else {
    for (std::int32_t frame = 0; frame < frames; ++frame) {
      for (std::int32_t channel = 0; channel < filteredChannels; ++channel) {
        double& sample = samples[frame * stride + channel];
        const double x = sample;
        sample = filterStep(x, previousInput[channel], previousOutput[channel]);
        previousInput[channel] = x;
        previousOutput[channel] = sample;
      }
    }
  }
  for (std::int32_t channel = 0; channel < filteredChannels; ++channel)
    settleState(previousInput[channel], previousOutput[channel]);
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
  if (muted.load(std::memory_order_acquire)) {
    for (double& sample : samples) sample = 0.0;
  }
  if (!filterOn.load(std::memory_order_acquire)) return;
  if (filterResetPending.exchange(false, std::memory_order_acq_rel)) {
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
