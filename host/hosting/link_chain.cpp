/*
 * Builds and runs a chain of module links that mixes the inputs into one stereo block. build must
 * come first: it creates the mixing link, then one link per input routed into it, and sets the
 * starting switches. runBlock then points the feeds and the tap at the caller's buffers, which the
 * module reaches through the two callbacks while its links process. The frame count and the switch
 * states carry over from block to block.
 */
#include "host/hosting/link_chain.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr std::int32_t muteMenuItem = 0;
constexpr std::int32_t dcFilterMenuItem = 1;

// What a link's descriptor says its buffer 0 holds, within `limit` samples.
std::int32_t descriptorSamples(const BlockDescriptor* descriptor, std::int32_t limit) {
  if (descriptor->buffers == nullptr || descriptor->buffers[0] == nullptr ||
      descriptor->channelCounts == nullptr)
    return 0;
  // Multiplied in 64 bits so that the product cannot wrap before it is clamped: 300 frames of 2
  // channels give 600, cut to 512 under a limit of 512, and a negative count gives 0.
  const std::int64_t count =
      std::int64_t{descriptor->frames} * descriptor->channelCounts[0];
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(count, 0, limit));
}

}  // namespace

void ZELM_HOST_MEMBER_CALL LinkChain::Feed::fill(void* context,
                                                 BlockDescriptor* descriptor) {
  const auto* feed = static_cast<const Feed*>(context);
  const std::int32_t count = descriptorSamples(descriptor, feed->samples);
  std::memcpy(descriptor->buffers[0], feed->block, sizeof(double) * std::size_t(count));
}

void ZELM_HOST_MEMBER_CALL LinkChain::Tap::record(void* context,
                                                  BlockDescriptor* descriptor) {
  auto* tap = static_cast<Tap*>(context);
  const std::int32_t count = descriptorSamples(descriptor, tap->samples);
  std::memcpy(tap->destination, descriptor->buffers[0],
              sizeof(double) * std::size_t(count));
  // Each call writes from the start of the destination, so the longest call, not the sum, tells
  // how much is filled: calls of 200 and 128 samples leave 200.
  tap->recorded = std::max(tap->recorded, count);
}

bool LinkChain::build(link_abi::LinkHandler* linkHandler, const ChainSettings& settings,
                      std::string& error) {
  handler = linkHandler;
  enterOperation(record, "LinkHandler::Initialize");
  handler->Initialize(&services);
  enterOperation(record, "LinkHandler::CreateLink");
  // Created before the upstream links, because each of them is routed into it.
  mixLink = handler->CreateLink();
  if (mixLink == nullptr) {
    error = "the module created no link";
    return false;
  }
  enterOperation(record, "AudioLink::SetCallback");
  mixLink->SetCallback(&tap, 0, &Tap::record);
  for (std::int32_t i = 0; i < settings.inputCount; ++i) {
    enterOperation(record, "LinkHandler::CreateLink");
    link_abi::AudioLink* link = handler->CreateLink();
    if (link == nullptr) {
      error = "the module created no link";
      return false;
    }
    // Held by pointer, so the address given to SetCallback stays good when the vector grows.
    feeds.push_back(std::make_unique<Feed>());
    enterOperation(record, "AudioLink::SetCallback");
    link->SetCallback(feeds.back().get(), 0, &Feed::fill);
    enterOperation(record, "AudioLink::RouteOutput");
    link->RouteOutput(mixLink, 0, 0, nullptr);
    upstreamLinks.push_back(link);
  }
  switchTo(settings.mute, settings.dcFilter);
  return true;
}

// A menu item is run only on a change, since running it again would undo it: asking for mute twice
// in a row toggles once.
void LinkChain::switchTo(bool mute, bool dcFilter) {
  // As a user switches them: from the mixing link's context menu.
  if (mute != muted) {
    enterOperation(record, "LinkHandler::RunLinkMenuItem");
    handler->RunLinkMenuItem(mixLink, muteMenuItem);
    muted = mute;
  }
  if (dcFilter != filtered) {
    enterOperation(record, "LinkHandler::RunLinkMenuItem");
    handler->RunLinkMenuItem(mixLink, dcFilterMenuItem);
    filtered = dcFilter;
  }
}

void LinkChain::runBlock(const double* const* inputs, std::int32_t frames, double* before,
                         double* after) {
  // Set before any link processes, because the links hold this variable's address and read the
  // block's length from it.
  frameCount = frames;
  const std::int32_t samples = frames * channels;
  // The host gives each link its variable before the link's first block; a
  // link reads it at once, so the first block may be a short one too.
  if (!attached) {
    enterOperation(record, "AudioLink::AttachFrameCount");
    for (link_abi::AudioLink* link : upstreamLinks) link->AttachFrameCount(&frameCount);
    mixLink->AttachFrameCount(&frameCount);
    attached = true;
  }
  tap.destination = before;
  tap.samples = samples;
  // Starts again from 0, or the last block's count would hide samples this block did not record.
  tap.recorded = 0;
  for (std::size_t i = 0; i < upstreamLinks.size(); ++i) {
    feeds[i]->block = inputs[i];
    feeds[i]->samples = samples;
    enterOperation(record, "AudioLink::Process");
    upstreamLinks[i]->Process();
    enterOperation(record, "AudioLink::MixInput");
    mixLink->MixInput(0, 0, 0);
  }
  enterOperation(record, "AudioLink::Process");
  // Runs once all inputs are mixed in, so the tap sees their full sum.
  mixLink->Process();
  enterOperation(record, "AudioLink::RouteOutput");
  mixLink->RouteOutput(nullptr, 0, 0, after);
  // Only now: zeroing first would write the whole block twice, in the
  // Windows helper through a slow memset of Wine's.
  std::fill(before + tap.recorded, before + samples, 0.0);
}
