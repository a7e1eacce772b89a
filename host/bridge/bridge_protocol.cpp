/*
 * Puts the bridge's requests, replies and payloads into bytes and takes them apart again. Each
 * message is gathered in a ByteWriter and sent with one writeAll, while the stream readers take it
 * field by field in the same order and stop at the first bad one. Verdicts and blocks are coded
 * apart from the stream: their bytes travel as the payload of a reply, so a payload that does not
 * decode leaves the stream at the start of the next reply.
 */
#include "host/bridge/bridge_protocol.h"

#include "host/bridge/byte_codec.h"

namespace bridge {

namespace {

// Fills the value with the bytes as they come, so the number must arrive in this machine's byte
// order.
bool readU32(Stream& stream, std::uint32_t& value) {
  return stream.readAll(&value, sizeof value);
}

}  // namespace

// The fields after the path depend on the kind, and a describe request has none. readRequestBody
// takes them in this same order, so the two must change together.
bool writeRequest(Stream& stream, std::uint32_t kind, const std::string& modulePath,
                  const ChainSettings& settings, const GroupRequest& group,
                  const RingRequest& ring, std::uint32_t version) {
  ByteWriter writer;
  writer.u32(protocolMagic);
  writer.u32(version);
  writer.u32(kind);
  writer.text(modulePath);
  if (kind == renderRequest) {
    writer.i32(settings.inputCount);
    writer.u32(settings.mute ? 1 : 0);
    writer.u32(settings.dcFilter ? 1 : 0);
    writer.text(ring.path);
    writer.u32(ring.slotCount);
  } else if (kind == validateRequest) {
    writer.text(group.group);
    writer.i32(group.strictness);
    writer.u32(group.seed);
    writer.u32(group.durationMilliseconds);
    writer.text(group.sequence);
  }
  return stream.writeAll(writer.data().data(), writer.data().size());
}

namespace {

// For texts that may not be empty. The length is checked before the resize, so a corrupt one
// cannot ask for gigabytes: 65536 passes, 65537 is refused.
bool readText(Stream& stream, std::string& text) {
  std::uint32_t length = 0;
  if (!readU32(stream, length) || length == 0 || length > pathLimit) return false;
  text.resize(length);
  return stream.readAll(&text[0], length);
}

// Called once the magic number and version have matched. Only the structures of the request's own
// kind are filled, and after a failure they may be filled in part.
bool readRequestBody(Stream& stream, std::uint32_t& kind, std::string& modulePath,
                     ChainSettings& settings, GroupRequest& group, RingRequest& ring) {
  if (!readU32(stream, kind) || !readText(stream, modulePath)) return false;
  if (kind == describeRequest) return true;
  if (kind == validateRequest) {
    std::uint32_t nameLength = 0;
    if (!readU32(stream, nameLength) || nameLength == 0 || nameLength > pathLimit)
      return false;
    group.group.resize(nameLength);
    // Unlike the group's name, the sequence may be empty, so readText, which refuses a length of
    // 0, does not serve here.
    std::uint32_t sequenceLength = 0;
    if (!stream.readAll(&group.group[0], nameLength) ||
        !stream.readAll(&group.strictness, sizeof group.strictness) ||
        !readU32(stream, group.seed) || !readU32(stream, group.durationMilliseconds) ||
        !readU32(stream, sequenceLength) || sequenceLength > pathLimit)
      return false;
    group.sequence.resize(sequenceLength);
    return sequenceLength == 0 || stream.readAll(&group.sequence[0], sequenceLength);
  }
  if (kind != renderRequest) return false;
  std::uint32_t mute = 0;
  std::uint32_t dcFilter = 0;
  if (!stream.readAll(&settings.inputCount, sizeof settings.inputCount) ||
      !readU32(stream, mute) || !readU32(stream, dcFilter) ||
      !readText(stream, ring.path) || !readU32(stream, ring.slotCount))
    return false;
  settings.mute = mute != 0;
  settings.dcFilter = dcFilter != 0;
  // BlockRing takes block numbers modulo the slot count, so 0 would divide by zero; a negative
  // input count would turn into a huge unsigned one.
  return settings.inputCount >= 1 && ring.slotCount >= 1;
}

}  // namespace

RequestRead readRequest(Stream& stream, std::uint32_t& kind, std::string& modulePath,
                        ChainSettings& settings, GroupRequest& group, RingRequest& ring,
                        std::uint32_t& version, std::uint32_t ownVersion) {
  std::uint32_t magic = 0;
  if (!readU32(stream, magic) || magic != protocolMagic || !readU32(stream, version))
    return RequestRead::notARequest;
  // Stops before the kind, since another version may lay out the rest differently. `version` is
  // already set for the refusal's text, and the remaining bytes stay unread.
  if (version != ownVersion) return RequestRead::otherVersion;
  return readRequestBody(stream, kind, modulePath, settings, group, ring)
             ? RequestRead::request
             : RequestRead::notARequest;
}

std::string otherVersionReason(const std::string& processName, std::uint32_t version,
                               std::uint32_t ownVersion) {
  return processName + " speaks version " + std::to_string(ownVersion) +
         " of the bridge protocol, and linkhost version " + std::to_string(version) +
         ": they are not of one build (install them together)";
}

std::vector<unsigned char> encodeVerdict(std::uint32_t result, const std::string& name,
                                         const std::string& detail,
                                         const NamedNumbers& measurements) {
  ByteWriter writer;
  writer.u32(result);
  writer.text(name);
  writer.text(detail);
  // Without measurements not even a count is written: decodeVerdict takes the end of the payload
  // as none and refuses a count of 0.
  if (!measurements.empty()) {
    writer.u32(static_cast<std::uint32_t>(measurements.size()));
    for (const auto& [measured, value] : measurements) {
      writer.text(measured);
      writer.put(&value, sizeof value);
    }
  }
  return writer.data();
}

bool decodeVerdict(const std::vector<unsigned char>& payload, std::uint32_t& result,
                   std::string& name, std::string& detail, NamedNumbers& measurements) {
  ByteReader reader(payload.data(), payload.size());
  measurements.clear();
  if (!reader.u32(result) || result > 2 || !reader.text(name) || !reader.text(detail) ||
      name.empty())
    return false;
  if (reader.atEnd()) return true;
  std::uint32_t count = 0;
  if (!reader.u32(count) || count == 0) return false;
  // Nothing is reserved from the count, so one that is too large just fails at the first number
  // missing.
  for (std::uint32_t i = 0; i < count; ++i) {
    std::string measured;
    double value = 0;
    if (!reader.text(measured) || !reader.take(&value, sizeof value)) return false;
    measurements.emplace_back(std::move(measured), value);
  }
  return reader.atEnd();
}

std::vector<unsigned char> encodeBlock(const PlayedBlock& block, const double* samples) {
  ByteWriter writer;
  writer.put(&block.sequence, sizeof block.sequence);
  writer.put(&block.step, sizeof block.step);
  writer.i32(block.link);
  writer.i32(block.count);
  writer.text(block.operation);
  // A sequenceEnd block has a count of -2 and carries no samples, so `samples` is not touched for
  // it.
  if (block.count > 0) writer.put(samples, std::size_t(block.count) * sizeof(double));
  return writer.data();
}

bool decodeBlock(const std::vector<unsigned char>& payload, PlayedBlock& block,
                 std::vector<double>& samples) {
  ByteReader reader(payload.data(), payload.size());
  // The counts that pass are -2 (sequenceEnd) and 0 to 4096, which is 2048 frames of two channels;
  // -1 has no meaning and is refused.
  if (!reader.take(&block.sequence, sizeof block.sequence) ||
      !reader.take(&block.step, sizeof block.step) || !reader.i32(block.link) ||
      !reader.i32(block.count) || !reader.text(block.operation) ||
      block.count < sequenceEnd || block.count == -1 || block.count > 4096)
    return false;
  // A count of -2 converted straight to size_t would ask for an enormous vector.
  samples.resize(block.count > 0 ? std::size_t(block.count) : 0);
  return (samples.empty() ||
          reader.take(samples.data(), samples.size() * sizeof(double))) &&
         reader.atEnd();
}

bool writeReply(Stream& stream, std::uint32_t status,
                const std::vector<unsigned char>& payload) {
  ByteWriter writer;
  writer.u32(protocolMagic);
  writer.u32(status);
  writer.u32(static_cast<std::uint32_t>(payload.size()));
  writer.put(payload.data(), payload.size());
  return stream.writeAll(writer.data().data(), writer.data().size());
}

// Checks the frame but not the status, which is left to the caller. The length is held to
// payloadLimit before memory is taken for it.
bool readReply(Stream& stream, std::uint32_t& status,
               std::vector<unsigned char>& payload) {
  std::uint32_t magic = 0;
  std::uint32_t length = 0;
  if (!readU32(stream, magic) || magic != protocolMagic || !readU32(stream, status) ||
      !readU32(stream, length) || length > payloadLimit)
    return false;
  payload.resize(length);
  return length == 0 || stream.readAll(payload.data(), length);
}

// A crash is looked for in the whole text first, so it wins even over an ending reported on an
// earlier line. "the module crashed: exception X" gives "crashed with exception X".
std::string moduleEndingIn(const std::string& errors) {
  static const std::string crashWords = "the module crashed: ";
  static const std::string endingWords = "the module ended the process ";
  // When the last line has no newline, find gives npos and the count is still huge, so substr runs
  // to the end of the text.
  const auto lineFrom = [&errors](std::size_t at) {
    return errors.substr(at, errors.find('\n', at) - at);
  };
  const std::size_t crash = errors.find(crashWords);
  if (crash != std::string::npos)
    return "crashed with " + lineFrom(crash + crashWords.size());
  const std::size_t ended = errors.find(endingWords);
  // Here the words searched for stay in the result, as they say what happened.
  if (ended != std::string::npos) return "crashed: " + lineFrom(ended);
  return "";
}

}  // namespace bridge
