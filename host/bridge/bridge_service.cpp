#include "host/bridge/bridge_service.h"

#include <cstdint>
#include <new>
#include <vector>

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

int render(link_abi::LinkHandler* handler, const std::string& modulePath,
           const ChainSettings& settings, Stream& stream,
           const ServiceSettings& service) {
  // A block of every input at once, as linkhost holds them: the memory grows
  // with the input count, as linkhost's own does, and the count that does not
  // fit in this process is refused before the first block.
  const std::size_t inputCount = std::size_t(settings.inputCount);
  const std::string noRoom = service.processName + " has no room for " +
                             std::to_string(inputCount) + " inputs in " +
                             service.memoryName;
  if (inputCount > SIZE_MAX / sizeof(double) / LinkChain::blockSamples) {
    failRequest(stream, noRoom);
    return exitRequestFailed;
  }
  LinkChain chain;
  chain.markOperationsIn(service.record);
  std::vector<double> inputs;
  std::vector<const double*> inputBlocks;
  std::string error;
  try {
    inputs.resize(inputCount * LinkChain::blockSamples);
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
  // Both answers of a block leave in one write.
  double answer[2 * LinkChain::blockSamples];
  std::uint32_t switches = switchWord(settings.mute, settings.dcFilter);
  for (;;) {
    std::int32_t frames = 0;
    if (!stream.readAll(&frames, sizeof frames)) {
      complain(service, "the render broke off before its end: " + stream.whyFailed(true));
      return exitProtocolError;
    }
    if (frames == 0) break;
    if (frames < 1 || frames > LinkChain::maxFrames) {
      complain(service,
               "a block of " + std::to_string(frames) + " frames is not a block");
      return exitProtocolError;
    }
    std::uint32_t blockSwitches = 0;
    if (!stream.readAll(&blockSwitches, sizeof blockSwitches)) {
      complain(service, "a block broke off in the middle: " + stream.whyFailed(true));
      return exitProtocolError;
    }
    if ((blockSwitches & ~(switchMute | switchDcFilter)) != 0) {
      complain(service, "a block's switch word " + std::to_string(blockSwitches) +
                            " switches nothing the link has");
      return exitProtocolError;
    }
    if (blockSwitches != switches) {
      chain.switchTo((blockSwitches & switchMute) != 0,
                     (blockSwitches & switchDcFilter) != 0);
      switches = blockSwitches;
    }
    const std::size_t samples = std::size_t(frames) * LinkChain::channels;
    if (!stream.readAll(inputs.data(), inputCount * samples * sizeof(double))) {
      complain(service, "a block broke off in the middle: " + stream.whyFailed(true));
      return exitProtocolError;
    }
    for (std::size_t i = 0; i < inputCount; ++i)
      inputBlocks[i] = inputs.data() + i * samples;
    double* before = answer;
    double* after = answer + samples;
    chain.runBlock(inputBlocks.data(), frames, before, after);
    if (!stream.writeAll(answer, 2 * samples * sizeof(double))) {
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
                        Stream& stream, const ServiceSettings& service) {
  enterOperation(service.record, factoryName);
  link_abi::LinkHandler* handler = factory();
  if (handler == nullptr) {
    failRequest(stream,
                modulePath + ": the factory " + factoryName + " returned no handler");
    return exitRequestFailed;
  }
  if (kind == describeRequest) return describe(handler, modulePath, stream, service);
  return render(handler, modulePath, chain, stream, service);
}

}  // namespace bridge
