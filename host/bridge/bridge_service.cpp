#include "host/bridge/bridge_service.h"

#include <cstdint>
#include <new>
#include <vector>

#include "host/bridge/block_ring.h"
#include "host/bridge/description_codec.h"

namespace bridge {

namespace {

void complain(const ServiceSettings& service, const std::string& reason) {
  if (service.complain != nullptr) service.complain(reason);
}

int describe(link_abi::LinkHandler* handler, const std::string& modulePath,
             Stream& stream, const ServiceSettings& service) {
  ModuleDescription description;
  std::string error;
  if (!describeHandler(handler, description, error, service.record)) {
    failRequest(stream, modulePath + ": " + error);
    return exitRequestFailed;
  }
  ByteWriter writer;
  encodeDescription(description, writer);
  return writeReply(stream, statusOk, writer.data()) ? exitAnswered : exitRequestFailed;
}

// How long the process spins for linkhost's next block before it sleeps on
// its pipe: a render sends its next blocks once it has written out the
// last ones, which takes linkhost some microseconds a block.
constexpr int nextBlockSpinMicroseconds = 1000;

// Sleeps on the pipe until linkhost rings; false, with why, when the pipe
// broke or carried something else.
bool awaitDoorbell(Stream& stream, const ServiceSettings& service) {
  unsigned char byte = 0;
  if (!stream.readAll(&byte, 1)) {
    complain(service, "the render broke off before its end: " + stream.whyFailed(true));
    return false;
  }
  if (byte != doorbell) {
    complain(service, "linkhost's pipe carried a byte that is no doorbell");
    return false;
  }
  return true;
}

// Waits until linkhost has submitted more than `blocks` blocks.
bool awaitBlock(const BlockRing& ring, std::uint32_t blocks, Stream& stream,
                const ServiceSettings& service) {
  RingHeader& header = ring.header();
  // Sequentially consistent, as the waiting flag it is read after.
  const auto submitted = [&] {
    return header.submitted.load(std::memory_order_seq_cst) != blocks;
  };
  if (spinUntil(submitted, nextBlockSpinMicroseconds)) return true;
  for (;;) {
    header.processWaiting.store(1, std::memory_order_seq_cst);
    if (submitted()) {
      // linkhost took the flag first: its doorbell is on the way.
      return header.processWaiting.exchange(0, std::memory_order_seq_cst) != 0 ||
             awaitDoorbell(stream, service);
    }
    if (!awaitDoorbell(stream, service)) return false;
    if (submitted()) return true;
  }
}

int render(link_abi::LinkHandler* handler, const std::string& modulePath,
           const ChainSettings& settings, const RingRequest& ringRequest, Stream& stream,
           const ServiceSettings& service) {
  // The ring holds a block of every input at once, as linkhost holds them:
  // the memory grows with the input count, and a count whose ring does not
  // fit in this process is refused before the first block.
  const std::size_t inputCount = std::size_t(settings.inputCount);
  const std::string noRoom = service.processName + " has no room for " +
                             std::to_string(inputCount) + " inputs in " +
                             service.memoryName;
  RingShape shape;
  shape.inputCount = std::uint32_t(settings.inputCount);
  shape.slotCount = ringRequest.slotCount;
  if (shape.totalBytes() > SIZE_MAX / 2) {
    failRequest(stream, noRoom);
    return exitRequestFailed;
  }
  std::string error;
  void* memory =
      service.mapRing(ringRequest.path, std::size_t(shape.totalBytes()), error);
  if (memory == nullptr) {
    failRequest(stream, service.processName + " cannot map the blocks of " +
                            std::to_string(inputCount) + " inputs into " +
                            service.memoryName + ": " + error);
    return exitRequestFailed;
  }
  const BlockRing ring(memory, shape);
  RingHeader& header = ring.header();
  if (header.magic != ringMagic || header.version != protocolVersion ||
      header.inputCount != shape.inputCount || header.slotCount != shape.slotCount) {
    failRequest(stream, service.processName + " found no ring of this protocol at " +
                            ringRequest.path);
    return exitRequestFailed;
  }
  LinkChain chain;
  chain.markOperationsIn(service.record);
  std::vector<const double*> inputBlocks;
  try {
    inputBlocks.resize(inputCount);
    if (!chain.build(handler, settings, error)) {
      failRequest(stream, modulePath + ": " + error);
      return exitRequestFailed;
    }
  } catch (const std::bad_alloc&) {
    failRequest(stream, noRoom);
    return exitRequestFailed;
  }
  if (!writeReply(stream, statusOk, {})) return exitProtocolError;
  const auto ringHost = [&] { return stream.writeAll(&doorbell, 1); };
  std::uint32_t switches = switchWord(settings.mute, settings.dcFilter);
  for (std::uint32_t block = 0;; ++block) {
    if (!awaitBlock(ring, block, stream, service)) return exitProtocolError;
    const SlotHeader& slot = ring.slot(block);
    const std::int32_t frames = slot.frames;
    if (frames == 0) break;
    if (frames < 1 || frames > LinkChain::maxFrames) {
      complain(service,
               "a block of " + std::to_string(frames) + " frames is not a block");
      return exitProtocolError;
    }
    if ((slot.switches & ~(switchMute | switchDcFilter)) != 0) {
      complain(service, "a block's switch word " + std::to_string(slot.switches) +
                            " switches nothing the link has");
      return exitProtocolError;
    }
    if (slot.switches != switches) {
      switches = slot.switches;
      chain.switchTo((switches & switchMute) != 0, (switches & switchDcFilter) != 0);
    }
    for (std::size_t i = 0; i < inputCount; ++i)
      inputBlocks[i] = ring.input(block, std::uint32_t(i));
    chain.runBlock(inputBlocks.data(), frames, ring.before(block), ring.after(block));
    if (!countAndWake(header.completed, block + 1, header.hostWaiting, ringHost)) {
      complain(service, "a block could not be answered: " + stream.whyFailed(false));
      return exitProtocolError;
    }
  }
  return writeReply(stream, statusOk, {}) ? 0 : exitProtocolError;
}

}  // namespace

bool failRequest(Stream& stream, const std::string& reason) {
  writeReply(stream, statusFailed,
             std::vector<unsigned char>(reason.begin(), reason.end()));
  return false;
}

int answerModuleRequest(std::uint32_t kind, link_abi::LinkHandlerFactory factory,
                        const std::string& modulePath, const ChainSettings& chain,
                        const RingRequest& ring, Stream& stream,
                        const ServiceSettings& service) {
  enterOperation(service.record, factoryName);
  link_abi::LinkHandler* handler = factory();
  if (handler == nullptr) {
    failRequest(stream,
                modulePath + ": the factory " + factoryName + " returned no handler");
    return exitRequestFailed;
  }
  if (kind == describeRequest) return describe(handler, modulePath, stream, service);
  return render(handler, modulePath, chain, ring, stream, service);
}

}  // namespace bridge
