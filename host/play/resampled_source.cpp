/*
 * Converts a stereo source to another sample rate as it is read, in interleaved doubles. start
 * creates the resampler and must succeed before the first read. read hands out frames from
 * `converted` and calls convertMore whenever that queue is empty; convertMore refills `input` from
 * the original and passes it through libsoxr. Once the original ends, libsoxr is drained until it
 * yields nothing, and only then does a successful read deliver fewer frames than asked.
 */
#include "host/play/resampled_source.h"

#include <soxr.h>

#include <algorithm>
#include <cmath>

namespace {

// Both sizes count stereo frames, so the buffers hold twice as many doubles: 512 in, 8192 out.
constexpr std::int32_t readFrames = 256;
constexpr std::size_t outputRoom = 4096;

soxr_t resamplerOf(void* handle) { return static_cast<soxr_t>(handle); }

}  // namespace

ResampledSource::ResampledSource(std::unique_ptr<BlockSource> original, int sampleRate)
    : original(std::move(original)), rate(sampleRate), input(2 * readFrames) {}

ResampledSource::~ResampledSource() {
  if (resampler != nullptr) soxr_delete(resamplerOf(resampler));
}

bool ResampledSource::start(std::string& error) {
  const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT64_I, SOXR_FLOAT64_I);
  const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_VHQ, 0);
  const soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
  soxr_error_t failure = nullptr;
  resampler =
      soxr_create(original->sampleRate(), rate, 2, &failure, &io, &quality, &runtime);
  if (failure != nullptr || resampler == nullptr) {
    error = "libsoxr cannot convert " + original->name() + " from " +
            std::to_string(original->sampleRate()) + " Hz to " + std::to_string(rate) +
            " Hz: " + soxr_strerror(failure);
    return false;
  }
  return true;
}

bool ResampledSource::convertMore(std::string& error) {
  // libsoxr may take only part of the input, so what is left goes in before more is read. A read
  // of zero frames marks the end; a merely short one does not.
  if (inputTaken == inputFrames && !originalEnded) {
    std::int32_t delivered = 0;
    if (!original->read(input.data(), readFrames, delivered, error)) return false;
    inputTaken = 0;
    inputFrames = std::size_t(delivered);
    originalEnded = delivered == 0;
  }
  double out[2 * outputRoom];
  std::size_t used = 0, made = 0;
  // Past the original's end, a null input drains what libsoxr holds.
  const bool draining = inputTaken == inputFrames;
  const soxr_error_t failure = soxr_process(
      resamplerOf(resampler), draining ? nullptr : input.data() + 2 * inputTaken,
      inputFrames - inputTaken, &used, out, outputRoom, &made);
  if (failure != nullptr) {
    error = "libsoxr failed converting " + original->name() + ": " + failure;
    return false;
  }
  inputTaken += used;
  // One draining call can fill `out` and leave more behind, so the end is the first that yields
  // nothing.
  if (draining && made == 0) flushed = true;
  converted.erase(converted.begin(), converted.begin() + std::ptrdiff_t(convertedRead));
  convertedRead = 0;
  converted.insert(converted.end(), out, out + 2 * made);
  return true;
}

bool ResampledSource::read(double* stereo, std::int32_t frames, std::int32_t& delivered,
                           std::string& error) {
  delivered = 0;
  while (delivered < frames) {
    const std::size_t ready = (converted.size() - convertedRead) / 2;
    if (ready == 0) {
      if (flushed) break;
      if (!convertMore(error)) return false;
      continue;
    }
    const std::size_t count = std::min(ready, std::size_t(frames - delivered));
    std::copy_n(converted.begin() + std::ptrdiff_t(convertedRead), 2 * count,
                stereo + 2 * delivered);
    convertedRead += 2 * count;
    delivered += std::int32_t(count);
  }
  // Silence fills the rest, so the whole buffer is defined even when the source ends partway.
  std::fill(stereo + 2 * delivered, stereo + 2 * frames, 0.0);
  return true;
}

std::int64_t ResampledSource::frameCount() const {
  const std::int64_t frames = original->frameCount();
  if (frames < 0) return -1;
  // 1000 frames at 44100 Hz become 1088 at 48000 Hz (1088.4 rounded). A negative count, for an
  // unknown length, stays -1.
  return std::llround(double(frames) * rate / original->sampleRate());
}

std::string ResampledSource::description() const {
  return original->description() + ", converted to " + std::to_string(rate) + " Hz";
}

SourceFacts ResampledSource::facts() const { return original->facts(); }
