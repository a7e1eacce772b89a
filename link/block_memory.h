// The clears, copies and sums of a link's samples, written out here so that
// the audio path calls into no C library: in the DLL, memset and memcpy
// would be the system's msvcrt, whose speed differs from system to system
// and which a module cannot choose. On x86 a clear and a copy use the
// processor's string instructions, the fastest way to move a block of this
// size on current processors; the sums use SSE2, which every build targets.
// Under the sanitizers the C library's calls stay, so that every access is
// seen.
#ifndef ZELM_LINK_BLOCK_MEMORY_H
#define ZELM_LINK_BLOCK_MEMORY_H

#include <cstdint>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ZELM_BLOCK_MEMORY_SEEN_BY_SANITIZERS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || \
    __has_feature(memory_sanitizer)
#define ZELM_BLOCK_MEMORY_SEEN_BY_SANITIZERS 1
#endif
#endif

#if !defined(ZELM_BLOCK_MEMORY_SEEN_BY_SANITIZERS) && \
    (defined(__i386__) || defined(__x86_64__))
#define ZELM_BLOCK_MEMORY_STRING_INSTRUCTIONS 1
#endif

// Sets `count` samples from `to` on to +0.0.
inline void clearSamples(double* to, std::int32_t count) {
  if (count <= 0) return;
#if defined(ZELM_BLOCK_MEMORY_STRING_INSTRUCTIONS) && defined(__x86_64__)
  std::uint64_t words = std::uint64_t(count);
  asm volatile("rep stosq" : "+D"(to), "+c"(words) : "a"(std::uint64_t{0}) : "memory");
#elif defined(ZELM_BLOCK_MEMORY_STRING_INSTRUCTIONS)
  std::uint32_t words = 2u * std::uint32_t(count);
  asm volatile("rep stosl" : "+D"(to), "+c"(words) : "a"(0u) : "memory");
#else
  std::memset(to, 0, sizeof(double) * std::size_t(count));
#endif
}

// Copies `count` samples; the two ranges do not overlap.
inline void copySamples(double* to, const double* from, std::int32_t count) {
  if (count <= 0) return;
#if defined(ZELM_BLOCK_MEMORY_STRING_INSTRUCTIONS) && defined(__x86_64__)
  std::uint64_t words = std::uint64_t(count);
  asm volatile("rep movsq" : "+D"(to), "+S"(from), "+c"(words) : : "memory");
#elif defined(ZELM_BLOCK_MEMORY_STRING_INSTRUCTIONS)
  std::uint32_t words = 2u * std::uint32_t(count);
  asm volatile("rep movsl" : "+D"(to), "+S"(from), "+c"(words) : : "memory");
#else
  std::memcpy(to, from, sizeof(double) * std::size_t(count));
#endif
}

// samples[i] = input[i] + samples[i] for `count` samples; the two ranges are
// the same or do not overlap. Two pairs a step: on the machine of the
// benchmark figures (docs/benchmarks.md), a block is summed in three quarters
// of the time that one pair a step takes.
inline void addSamples(double* samples, const double* input, std::int32_t count) {
  std::int32_t i = 0;
#if defined(__SSE2__)
  for (; i + 4 <= count; i += 4) {
    const __m128d low = _mm_add_pd(_mm_loadu_pd(input + i), _mm_loadu_pd(samples + i));
    const __m128d high =
        _mm_add_pd(_mm_loadu_pd(input + i + 2), _mm_loadu_pd(samples + i + 2));
    _mm_storeu_pd(samples + i, low);
    _mm_storeu_pd(samples + i + 2, high);
  }
  for (; i + 2 <= count; i += 2)
    _mm_storeu_pd(samples + i,
                  _mm_add_pd(_mm_loadu_pd(input + i), _mm_loadu_pd(samples + i)));
#endif
  for (; i < count; ++i) samples[i] = input[i] + samples[i];
}

// What addSamples gives on a cleared block, in one pass: the first `count`
// samples are input[i] + 0.0 (which is input[i] but for -0.0, which becomes
// +0.0, and a signalling NaN, which becomes quiet, as the sum does), the
// rest up to `total` are +0.0. The ranges do not overlap.
inline void startSum(double* samples, const double* input, std::int32_t count,
                     std::int32_t total) {
  std::int32_t i = 0;
#if defined(__SSE2__)
  const __m128d zero = _mm_setzero_pd();
  for (; i + 4 <= count; i += 4) {
    const __m128d low = _mm_add_pd(_mm_loadu_pd(input + i), zero);
    const __m128d high = _mm_add_pd(_mm_loadu_pd(input + i + 2), zero);
    _mm_storeu_pd(samples + i, low);
    _mm_storeu_pd(samples + i + 2, high);
  }
  for (; i + 2 <= count; i += 2)
    _mm_storeu_pd(samples + i, _mm_add_pd(_mm_loadu_pd(input + i), zero));
#endif
  for (; i < count; ++i) samples[i] = input[i] + 0.0;
  clearSamples(samples + i, total - i);
}

#endif
