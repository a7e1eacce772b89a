/*
 * Encodes stereo integer PCM with libFLAC and sends the result to a descriptor strictly forwards.
 * open() has to succeed before write() and finish(), and finish() must come last, as the encoder
 * holds frames back until then. libFLAC hands its output to writeBytes, which records a failed
 * write as an errno in the Output it shares with the stream object; failureText prefers that errno
 * to the encoder's own, less specific state.
 */
#include "host/render/flac_stream.h"

#include <cerrno>
#include <cstring>

#include "host/system/subprocess.h"

namespace {

// libsndfile's own level when none is asked for.
constexpr unsigned compressionLevel = 5;

FLAC__StreamEncoderWriteStatus writeBytes(const FLAC__StreamEncoder*,
                                          const FLAC__byte bytes[], std::size_t count,
                                          std::uint32_t, std::uint32_t, void* data) {
  auto& output = *static_cast<FlacStream::Output*>(data);
  // Cleared so that a value left by an earlier call is not taken for this write's reason; a
  // failure that sets none is reported as EIO.
  errno = 0;
  switch (writeWithin(output.descriptor, bytes, count, noTimeLimit)) {
    case Transfer::complete:
      return FLAC__STREAM_ENCODER_WRITE_STATUS_OK;
    case Transfer::closed:
      if (output.failure == 0) output.failure = EPIPE;
      break;
    default:
      if (output.failure == 0) output.failure = errno != 0 ? errno : EIO;
  }
  return FLAC__STREAM_ENCODER_WRITE_STATUS_FATAL_ERROR;
}

}  // namespace

FlacStream::~FlacStream() {
  if (encoder != nullptr) FLAC__stream_encoder_delete(encoder);
}

bool FlacStream::open(int descriptor, int sampleRate, int bitsPerSample,
                      std::string& error) {
  output.descriptor = descriptor;
  bits = bitsPerSample;
  encoder = FLAC__stream_encoder_new();
  if (encoder == nullptr) {
    error = std::strerror(ENOMEM);
    return false;
  }
  // libFLAC takes these settings only before the stream is initialised, so they have to precede
  // the init call below.
  if (!FLAC__stream_encoder_set_channels(encoder, 2) ||
      !FLAC__stream_encoder_set_sample_rate(encoder, std::uint32_t(sampleRate)) ||
      !FLAC__stream_encoder_set_bits_per_sample(encoder, std::uint32_t(bits)) ||
      !FLAC__stream_encoder_set_compression_level(encoder, compressionLevel)) {
    error = failureText();
    return false;
  }
  // No seek or tell callback: nothing is gone back to.
  if (FLAC__stream_encoder_init_stream(encoder, &writeBytes, nullptr, nullptr, nullptr,
                                       &output) != FLAC__STREAM_ENCODER_INIT_STATUS_OK) {
    error = failureText();
    return false;
  }
  return true;
}

bool FlacStream::write(const std::int32_t* values, std::int32_t frames,
                       std::string& error) {
  if (!FLAC__stream_encoder_process_interleaved(encoder, values, std::uint32_t(frames))) {
    error = failureText();
    return false;
  }
  return true;
}

bool FlacStream::finish(std::string& error) {
  // finish() leaves the encoder uninitialised: its state is told before.
  const std::string state = failureText();
  const bool finished = FLAC__stream_encoder_finish(encoder) != 0;
  // A recorded write failure counts even if libFLAC reports success, and its errno is the better
  // reason; without one, the state saved before finishing is told.
  if (!finished || output.failure != 0) {
    error = output.failure != 0 ? failureText() : state;
    return false;
  }
  return true;
}

std::string FlacStream::failureText() const {
  if (output.failure != 0) return std::strerror(output.failure);
  return FLAC__stream_encoder_get_resolved_state_string(encoder);
}
