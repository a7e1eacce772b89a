// The conversation between linkhost and a process that hosts a module: the
// Windows helper for a DLL, over the helper's standard input and output, or
// linkhost's child for a native module, over a pair of pipes of its own.
//
// linkhost sends a request: the magic number, the protocol's version, the kind, then
// the DLL's absolute Linux path as a length and its bytes, exactly as the file system
// has them (a path on the command line would pass through Wine's code pages and
// quoting). A process that speaks another version refuses the request with a failed
// reply (otherVersionReason), whatever follows; the frame of a reply (magic, status,
// length, payload) is the same in every version. A describe request is answered by one
// reply carrying the encoded ModuleDescription.
//
// A render request goes on with the chain's settings (input count, mute, DC filter) and
// the ring its blocks travel through (block_ring.h): the Linux path of memory linkhost
// made for it (its memfd, as /proc/PID/fd/N, which Wine opens as a file and maps) and
// its slot count. The process maps the ring, builds the chain and answers with a reply
// (an empty payload once both are done, or the reason either could not be). From then
// on the pipes carry only doorbell bytes: a block goes through its slot, with its frame
// count, its switch word (switchWord: mute and the DC filter for the block; where it
// differs from the last block's, the process switches the mixing link through its link
// menu before the block runs) and every input's frames × 2 samples, and comes back in
// the same slot as the block of the mixing link before its treatment and its output. A
// frame count of 0 ends the render, and the process confirms with a last reply. A reply
// is the magic number, a status, a payload length and the payload; a failed status
// carries a one-line reason as its payload.
//
// A validate request goes on with the name of one group of the validator's
// checks, the strictness, the seed and the duration of a long group. The helper answers
// with a reply (an empty payload once the module is loaded, or the reason it could not
// be), runs the group, and sends each verdict as it comes as a verdict reply (see
// encodeVerdict), so that a crash keeps the verdicts before it; a last empty reply says
// the group is done.
#ifndef ZELM_HOST_BRIDGE_BRIDGE_PROTOCOL_H
#define ZELM_HOST_BRIDGE_BRIDGE_PROTOCOL_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "host/hosting/link_chain.h"

namespace bridge {

constexpr std::uint32_t protocolMagic = 0x344B4C5A;  // "ZLK4"
// Which conversation the two ends hold: raised with every change to it.
#ifdef ZELM_BRIDGE_PROTOCOL_VERSION
constexpr std::uint32_t protocolVersion = ZELM_BRIDGE_PROTOCOL_VERSION;
#else
constexpr std::uint32_t protocolVersion = 2;
#endif
constexpr std::uint32_t describeRequest = 1;
constexpr std::uint32_t renderRequest = 2;
constexpr std::uint32_t validateRequest = 3;
constexpr std::uint32_t statusOk = 0;
constexpr std::uint32_t statusFailed = 1;
constexpr std::uint32_t statusVerdict = 2;
constexpr std::uint32_t statusBlock = 3;
// Mute and the DC filter of a block, as its request carries them.
constexpr std::uint32_t switchMute = 1;
constexpr std::uint32_t switchDcFilter = 2;
constexpr std::uint32_t switchWord(bool mute, bool dcFilter) {
  return (mute ? switchMute : 0) | (dcFilter ? switchDcFilter : 0);
}
// More than any description; a larger length means the stream is corrupt.
constexpr std::uint32_t payloadLimit = 16u << 20;
// Far more than any Linux path; a longer one means the stream is corrupt.
constexpr std::uint32_t pathLimit = 1u << 16;

// A byte stream to the other side: a pipe.
class Stream {
 public:
  virtual ~Stream() = default;
  // Both return false at the end of the stream or on an error.
  virtual bool readAll(void* data, std::size_t size) = 0;
  virtual bool writeAll(const void* data, std::size_t size) = 0;
  // Why the last transfer failed, for a message.
  virtual std::string whyFailed(bool reading) const {
    return reading ? "reading from linkhost failed" : "writing to linkhost failed";
  }
};

// What a validate request asks for.
struct GroupRequest {
  std::string group;
  std::int32_t strictness = 5;
  std::uint32_t seed = 1;
  std::uint32_t durationMilliseconds = 60000;  // of a group that runs for a set time
  // The operations that the group replaySequenceGroup plays (operation
  // bytes, as the sequences group plays them); for compareSequencesGroup
  // the first sequence of the seed and how many, as decimal text ("16 16");
  // empty for any other group.
  std::string sequence;
};

// Not a group of checks.h: one sequence of operations played once, which
// reports the one verdict replaySequenceCheck (long_runs.h).
constexpr char replaySequenceGroup[] = "replay";
// Not a group of checks.h either: the seed's sequences from the first the
// request names played as the sequences group plays them, each output block
// sent as a block reply (encodeBlock) as it comes, and after each sequence
// a block reply whose count is sequenceEnd and whose step is the number of
// operations played. No verdict is sent: `linkhost validate --against`
// compares the blocks with another module's.
constexpr char compareSequencesGroup[] = "compare";
constexpr std::int32_t sequenceEnd = -2;
struct PlayedBlock {
  std::uint64_t sequence = 0;
  std::uint64_t step = 0;
  std::int32_t link = 0;
  std::int32_t count = 0;  // of samples: frames of two channels, interleaved
  std::string operation;
};
// A block reply's payload: sequence and step (eight bytes each), link,
// count, the operation as a text, then `count` doubles.
std::vector<unsigned char> encodeBlock(const PlayedBlock& block, const double* samples);
// False for a payload that is no block of at most 4096 samples.
bool decodeBlock(const std::vector<unsigned char>& payload, PlayedBlock& block,
                 std::vector<double>& samples);

// Where a render's ring is (block_ring.h).
struct RingRequest {
  std::string path;
  std::uint32_t slotCount = 0;
};

bool writeRequest(Stream& stream, std::uint32_t kind, const std::string& modulePath,
                  const ChainSettings& settings, const GroupRequest& group = {},
                  const RingRequest& ring = {}, std::uint32_t version = protocolVersion);
enum class RequestRead {
  request,
  otherVersion,  // a request of another version, whose number `version` holds
  notARequest,   // nothing of this protocol
};
// Any input count from 1 up is a request: the process finds out whether it
// has the memory for it. A request is of this protocol when its version is
// `ownVersion`, the reader's.
RequestRead readRequest(Stream& stream, std::uint32_t& kind, std::string& modulePath,
                        ChainSettings& settings, GroupRequest& group, RingRequest& ring,
                        std::uint32_t& version,
                        std::uint32_t ownVersion = protocolVersion);
// How `processName` ("the Windows helper"), of `ownVersion`, refuses a
// request of `version`.
std::string otherVersionReason(const std::string& processName, std::uint32_t version,
                               std::uint32_t ownVersion = protocolVersion);

// A verdict reply's payload: the result (one of these), the check's name
// and the detail, each text as a length and its bytes; then, when the check
// measured anything, the count of its numbers and each number's name (a
// text) and value (a double's eight bytes).
constexpr std::uint32_t verdictPass = 0;
constexpr std::uint32_t verdictFail = 1;
constexpr std::uint32_t verdictSkip = 2;
using NamedNumbers = std::vector<std::pair<std::string, double>>;
std::vector<unsigned char> encodeVerdict(std::uint32_t result, const std::string& name,
                                         const std::string& detail,
                                         const NamedNumbers& measurements = {});
bool decodeVerdict(const std::vector<unsigned char>& payload, std::uint32_t& result,
                   std::string& name, std::string& detail, NamedNumbers& measurements);

// How a hosting process that stopped in the middle of a group said, on its
// standard error (`errors`), that the module ended it: "crashed with
// exception 0xC0000005 (access violation) at 0x..." when the module
// crashed it, "crashed: the module ended the process with ExitProcess(0)
// ..." when it ended it; empty when it said neither.
std::string moduleEndingIn(const std::string& errors);

bool writeReply(Stream& stream, std::uint32_t status,
                const std::vector<unsigned char>& payload);
bool readReply(Stream& stream, std::uint32_t& status,
               std::vector<unsigned char>& payload);

}  // namespace bridge

#endif
