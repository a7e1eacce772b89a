#include "link/dc_filter.h"

#include <cfloat>
#include <cmath>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "contract/link_type_abi.h"

using link_abi::dcFilterCoefficient;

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

#if defined(__SSE2__)
// The stereo case, which is every block the link makes. The two channels
// share one register, so a frame costs one multiply and one add on the
// recurrence's chain, and nothing else: whether an output needs settling is
// read afterwards, once per run of frames, and a run that has one (rare: a
// decay leaving the normal range, an overflow) is filtered again from its
// start, one sample at a time. Every other run comes out bit for bit as the
// per-sample path gives it: both do the same operations in the same order.
//
// What shows a run that needs settling: the processor's sticky flags. An
// output that is subnormal is an operand of the next frame's multiply, which
// raises the denormal flag; one that comes out of rounding raises underflow
// as well; an output that overflows raises overflow. The run's last output,
// which no multiply of the run reads, is looked at itself: subnormal, or not
// finite, since an infinite output keeps every later one of its channel
// infinite or NaN (an infinity the host wrote raises no flag). The flags
// catch some runs that need nothing (a subnormal input, a product below
// DBL_MIN whose sum is not), which are filtered again to the same bits. Zero
// needs no settling (an output is -0.0 only after a state of -0.0, which
// settling never leaves), nor does NaN, which the block's end clears. The
// flags the host had raised are raised again after each run, with the run's
// own: to the host, the flags are as sticky as ever.
constexpr std::int32_t checkedFrames = 128;
constexpr unsigned int settlingFlags =
    0x02 | 0x08 | 0x10;  // denormal, overflow, underflow
constexpr unsigned int allFlags = 0x3F;

// The magnitude's bit pattern less one, read as a double: zero turns into a
// NaN, which compares false, and every subnormal stays below DBL_MIN.
// DBL_MIN itself falls below too and has its run filtered again, to the
// same bits.
inline __m128d magnitudeBelow(__m128d y, __m128d magnitudeBits) {
  const __m128i bits = _mm_castpd_si128(_mm_and_pd(y, magnitudeBits));
  return _mm_castsi128_pd(_mm_sub_epi64(bits, _mm_set1_epi64x(1)));
}

// The filter's state in registers for the length of a block.
class StereoFilter {
 public:
  StereoFilter(const double* previousInput, const double* previousOutput)
      : in(_mm_loadu_pd(previousInput)), out(_mm_loadu_pd(previousOutput)) {}

  // Filters one run of `count` frames in place.
  __attribute__((always_inline)) inline void filterRun(double* run, std::int32_t count) {
    const __m128d coefficient = _mm_set1_pd(dcFilterCoefficient);
    double inputs[2 * checkedFrames];
    const __m128d runIn = in, runOut = out;
    const unsigned int hostControl = _mm_getcsr();
    _mm_setcsr(hostControl & ~allFlags);
    // The run's arithmetic stays between the two readings of the flags.
    asm volatile("" : "+x"(in), "+x"(out) : : "memory");
    for (std::int32_t frame = 0; frame < count; ++frame) {
      const __m128d x = _mm_loadu_pd(run + 2 * frame);
      _mm_storeu_pd(inputs + 2 * frame, x);
      const __m128d y = _mm_add_pd(_mm_sub_pd(x, in), _mm_mul_pd(out, coefficient));
      _mm_storeu_pd(run + 2 * frame, y);
      in = x;
      out = y;
    }
    asm volatile("" : "+x"(in), "+x"(out) : : "memory");
    const unsigned int raised = _mm_getcsr();
    _mm_setcsr(hostControl | (raised & allFlags));
    const __m128d magnitudeBits = _mm_castsi128_pd(_mm_set1_epi64x(0x7FFFFFFFFFFFFFFF));
    const __m128d unusual =
        _mm_or_pd(_mm_cmplt_pd(magnitudeBelow(out, magnitudeBits), _mm_set1_pd(DBL_MIN)),
                  _mm_cmpnle_pd(_mm_and_pd(out, magnitudeBits), _mm_set1_pd(DBL_MAX)));
    if (__builtin_expect((raised & settlingFlags) != 0 || _mm_movemask_pd(unusual) != 0,
                         0))
      refilterRun(run, count, inputs, runIn, runOut);
  }

  void store(double* previousInput, double* previousOutput) const {
    _mm_storeu_pd(previousInput, in);
    _mm_storeu_pd(previousOutput, out);
  }

 private:
  // The run again from its start, one sample at a time, settling each output.
  __attribute__((noinline)) void refilterRun(double* run, std::int32_t count,
                                             const double* inputs, __m128d runIn,
                                             __m128d runOut) {
    double state[4];
    _mm_storeu_pd(state, runIn);
    _mm_storeu_pd(state + 2, runOut);
    for (std::int32_t i = 0; i < 2 * count; ++i) {
      const std::int32_t channel = i & 1;
      run[i] = filterStep(inputs[i], state[channel], state[2 + channel]);
      state[channel] = inputs[i];
      state[2 + channel] = run[i];
    }
    in = _mm_loadu_pd(state);
    out = _mm_loadu_pd(state + 2);
  }

  __m128d in, out;
};

void filterStereo(double* samples, std::int32_t frames, double* previousInput,
                  double* previousOutput) {
  StereoFilter filter(previousInput, previousOutput);
  std::int32_t start = 0;
  for (; frames - start >= checkedFrames; start += checkedFrames)
    filter.filterRun(samples + 2 * start, checkedFrames);
  if (start < frames) filter.filterRun(samples + 2 * start, frames - start);
  filter.store(previousInput, previousOutput);
}
#endif

}  // namespace

void runDcFilter(double* samples, std::int32_t frames, std::int32_t stride,
                 std::int32_t filteredChannels, double* previousInput,
                 double* previousOutput) {
  if (frames <= 0 || stride <= 0 || filteredChannels <= 0) return;
#if defined(__SSE2__)
  if (stride == 2 && filteredChannels == 2) {
    filterStereo(samples, frames, previousInput, previousOutput);
  } else
#endif
  {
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
