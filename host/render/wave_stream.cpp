/*
 * Writes a sound's header and then its samples to a descriptor, front to back. open builds and
 * sends the header and sets the sample width and byte order that the later calls rely on, so it
 * must come first. Each write has admit check the block against the promised length, encodes it
 * into the shared `bytes` buffer and sends it. finish comes last and pads a short sound to that
 * length. With an unknown length there is neither limit nor padding.
 */
#include "host/render/wave_stream.h"

#include <sndfile.h>

#include <cerrno>
#include <cmath>
#include <cstring>

#include "host/render/audio_files.h"
#include "host/system/subprocess.h"

namespace {

constexpr int channels = 2;
constexpr std::uint32_t largest32 = 0xFFFFFFFF;

class HeaderBytes {
 public:
  explicit HeaderBytes(bool bigEndian) : bigEndian(bigEndian) {}
  void tag(const char* fourLetters) {
    bytes.insert(bytes.end(), fourLetters, fourLetters + 4);
  }
  // Writes the low `size` bytes of `value` and drops the rest: 0x1234 in 2 bytes becomes 34 12 for
  // WAV and 12 34 for AIFF.
  void number(std::uint64_t value, int size) {
    for (int i = 0; i < size; ++i) {
      const int shift = 8 * (bigEndian ? size - 1 - i : i);
      bytes.push_back(static_cast<unsigned char>((value >> shift) & 0xFF));
    }
  }
  // AIFF's rate: an 80-bit IEEE extended number.
  void extended(int rate) {
    // The exponent is the position of the rate's highest set bit, stored with a bias of 16383.
    // This format keeps the leading 1 in the mantissa, so the rate is shifted until that bit is
    // bit 63. For 44100 the exponent is 15, the first field 16398 and the mantissa 44100 << 48.
    // The rate must be positive.
    int exponent = 0;
    while ((std::uint64_t(rate) >> (exponent + 1)) != 0) ++exponent;
    number(std::uint64_t(16383 + exponent), 2);
    number(std::uint64_t(rate) << (63 - exponent), 8);
  }
  std::vector<unsigned char> bytes;

 private:
  bool bigEndian;
};

bool isFloat(int subtype) {
  return subtype == SF_FORMAT_FLOAT || subtype == SF_FORMAT_DOUBLE;
}

// RIFF/WAVE: fmt (and a fact chunk for float), then data. RF64 is the same
// with the sizes in a ds64 chunk and all-ones in the 32-bit fields.
std::vector<unsigned char> waveHeader(bool rf64, int subtype, int sampleRate,
                                      std::int64_t frames) {
  const int width = int(sampleBytes(subtype));
  const bool floating = isFloat(subtype);
  // A format other than PCM carries the size of its extension, none here:
  // readers that want it warn of a 16-byte float fmt chunk.
  const std::uint32_t fmtSize = floating ? 18 : 16;
  // For -1 frames this wraps to a meaningless number, which no field uses: the sizes are then
  // written as all ones. Only the ds64 chunk would take it, so RF64 needs a known length.
  const std::uint64_t dataSize = std::uint64_t(frames) * channels * std::uint64_t(width);
  // Must match the bytes written below: 12 + 8 + 16 + 8 = 44 for integer PCM. The outer size field
  // leaves out the first 8, its own tag and itself.
  const std::uint64_t headerSize =
      12 + (rf64 ? 8 + 28 : 0) + 8 + fmtSize + (floating ? 12 : 0) + 8;
  HeaderBytes header(false);
  const bool unknown = frames < 0;
  header.tag(rf64 ? "RF64" : "RIFF");
  header.number(unknown || rf64 ? largest32 : headerSize - 8 + dataSize, 4);
  header.tag("WAVE");
  if (rf64) {
    // The 28 bytes are three 8-byte sizes and the 4-byte table length.
    header.tag("ds64");
    header.number(28, 4);
    header.number(headerSize - 8 + dataSize, 8);
    header.number(dataSize, 8);
    header.number(std::uint64_t(frames), 8);
    header.number(0, 4);  // no table
  }
  header.tag("fmt ");
  header.number(fmtSize, 4);
  header.number(floating ? 3 : 1, 2);  // WAVE_FORMAT_IEEE_FLOAT, _PCM
  header.number(channels, 2);
  header.number(std::uint64_t(sampleRate), 4);
  // Bytes per second, then bytes per frame: 176400 and 4 for 16-bit samples at 44100 Hz.
  header.number(std::uint64_t(sampleRate) * channels * std::uint64_t(width), 4);
  header.number(std::uint64_t(channels * width), 2);
  header.number(std::uint64_t(8 * width), 2);
  if (floating) header.number(0, 2);
  if (floating) {
    header.tag("fact");
    header.number(4, 4);
    header.number(unknown || rf64 ? largest32 : std::uint64_t(frames), 4);
  }
  header.tag("data");
  header.number(unknown || rf64 ? largest32 : dataSize, 4);
  return header.bytes;
}

// FORM/AIFF with COMM and SSND for integer PCM; AIFF-C, with its FVER and
// the 'fl32' or 'fl64' compression type, for float.
std::vector<unsigned char> aiffHeader(int subtype, int sampleRate, std::int64_t frames) {
  const int width = int(sampleBytes(subtype));
  const bool floating = isFloat(subtype);
  // 18 is 2 + 4 + 2 + 10 for channels, frames, bits and rate; AIFF-C adds the 4-letter type and
  // the 2-byte empty name.
  const std::uint64_t commSize = floating ? 18 + 4 + 2 : 18;
  const std::uint64_t headerSize =
      12 + (floating ? 12 : 0) + 8 + commSize + 8 + 8;  // SSND's offset and block size
  // Unknown: as many frames as the FORM's 32-bit size can count.
  const std::uint64_t frameBytes = std::uint64_t(channels * width);
  // Rounding down to whole frames keeps the FORM size within 32 bits. For 16-bit samples the
  // header is 54 bytes, so (4294967295 - 46) / 4 gives 1073741812 frames.
  const std::uint64_t frameCount =
      frames < 0 ? (largest32 - (headerSize - 8)) / frameBytes : std::uint64_t(frames);
  const std::uint64_t dataSize = frameCount * frameBytes;
  HeaderBytes header(true);
  header.tag("FORM");
  header.number(headerSize - 8 + dataSize, 4);
  header.tag(floating ? "AIFC" : "AIFF");
  if (floating) {
    header.tag("FVER");
    header.number(4, 4);
    header.number(0xA2805140, 4);  // AIFF-C's version 1
  }
  header.tag("COMM");
  header.number(commSize, 4);
  header.number(channels, 2);
  header.number(frameCount, 4);
  header.number(std::uint64_t(8 * width), 2);
  header.extended(sampleRate);
  if (floating) {
    header.tag(width == 4 ? "fl32" : "fl64");
    header.number(0, 2);  // an empty name, padded to even
  }
  header.tag("SSND");
  header.number(8 + dataSize, 4);
  header.number(0, 4);
  header.number(0, 4);
  return header.bytes;
}

}  // namespace

bool WaveStream::open(int descriptor, Container kind, int subtype, int sampleRate,
                      std::int64_t frames, std::string& error) {
  output.descriptor = descriptor;
  bytesPerSample = int(sampleBytes(subtype));
  bigEndian = kind == Container::aiff;
  promisedFrames = frames;
  // RF64 of unknown length goes out as plain RIFF, since its ds64 chunk would have to state real
  // sizes.
  bytes = kind == Container::aiff ? aiffHeader(subtype, sampleRate, frames)
                                  : waveHeader(kind == Container::rf64 && frames >= 0,
                                               subtype, sampleRate, frames);
  return send(error);
}

// A block that would overrun the promise is refused whole, before any of it is encoded. It still
// counts in writtenFrames, so later blocks are refused too and finish adds no padding.
bool WaveStream::admit(std::int32_t frames, std::string& error) {
  writtenFrames += frames;
  if (promisedFrames < 0 || writtenFrames <= promisedFrames) return true;
  error = "the sound ran longer than the " + std::to_string(promisedFrames) +
          " frames its header gave";
  return false;
}

// Negative integers arrive in two's complement and survive the loss of their upper bytes: -2 in 16
// bits is FFFE, sent as FE FF in WAV.
void WaveStream::putSample(std::uint64_t bits) {
  for (int i = 0; i < bytesPerSample; ++i) {
    const int shift = 8 * (bigEndian ? bytesPerSample - 1 - i : i);
    bytes.push_back(static_cast<unsigned char>((bits >> shift) & 0xFF));
  }
}

bool WaveStream::write(const std::int32_t* values, std::int32_t frames,
                       std::string& error) {
  if (!admit(frames, error)) return false;
  // The values must already lie in the subtype's range, as putSample cuts off upper bytes and does
  // not clamp.
  for (std::int32_t i = 0; i < frames * channels; ++i)
    putSample(std::uint64_t(std::uint32_t(values[i])));
  return send(error);
}

bool WaveStream::write(const double* stereo, std::int32_t frames, std::string& error) {
  if (!admit(frames, error)) return false;
  for (std::int32_t i = 0; i < frames * channels; ++i) {
    // The width alone tells float from double here, because integer subtypes go through the other
    // overload. memcpy takes the bit pattern unchanged for putSample to order.
    if (bytesPerSample == 4) {
      const float sample = static_cast<float>(stereo[i]);
      std::uint32_t bits = 0;
      std::memcpy(&bits, &sample, sizeof bits);
      putSample(bits);
    } else {
      std::uint64_t bits = 0;
      std::memcpy(&bits, &stereo[i], sizeof bits);
      putSample(bits);
    }
  }
  return send(error);
}

bool WaveStream::finish(std::string& error) {
  if (promisedFrames < 0) return true;
  const std::vector<unsigned char> silentFrame(std::size_t(channels * bytesPerSample), 0);
  // Zero bytes are silence in signed PCM and in float alike. Sending at 64 KiB keeps the buffer
  // small however much is missing; with 4-byte frames that is every 16384 frames.
  while (writtenFrames < promisedFrames) {
    bytes.insert(bytes.end(), silentFrame.begin(), silentFrame.end());
    ++writtenFrames;
    if (bytes.size() >= 65536 && !send(error)) return false;
  }
  return send(error);
}

bool WaveStream::send(std::string& error) {
  // Cleared so that a value found after the transfer does not stem from an earlier call.
  errno = 0;
  const Transfer transfer =
      writeWithin(output.descriptor, bytes.data(), bytes.size(), noTimeLimit);
  // Emptied on failure too, so a failed block is not sent again with the next one.
  bytes.clear();
  if (transfer == Transfer::complete) return true;
  // The first failure is kept, and later ones report it again. A closed reader counts as EPIPE,
  // and EIO stands in when errno gives no reason.
  if (output.failure == 0)
    output.failure = transfer == Transfer::closed ? EPIPE : errno != 0 ? errno : EIO;
  error = std::strerror(output.failure);
  return false;
}
