// The chain of links the reference host renders through, built inside the
// process that loaded the module (linkhost for a native module, the Windows
// helper for a DLL), so that both run the same host code.
//
// One upstream link per input, whose host routine fills its block from that
// input, all routed into one mixing link. Per block, each upstream link's
// Process hands its samples to the mixing link, which adds them (MixInput);
// the mixing link's Process then runs its host routine, which records the
// sum as it stands before the link's treatment, applies mute and DC filter,
// and the block is copied out with RouteOutput. All links share one
// frames-per-block variable, so the last, shorter block is just a smaller
// count.
#ifndef ZELM_HOST_HOSTING_LINK_CHAIN_H
#define ZELM_HOST_HOSTING_LINK_CHAIN_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "contract/link_type_abi.h"
#include "host/hosting/host_services.h"
#include "host/hosting/operation_record.h"

struct ChainSettings {
  std::int32_t inputCount = 1;
  bool mute = false;      // the mixing link's menu item 0, run once
  bool dcFilter = false;  // its menu item 1, run once
};

class LinkChain {
 public:
  static constexpr std::int32_t channels = 2;
  static constexpr std::int32_t maxFrames = link_abi::maxFrames;
  // Every block buffer handed in or out holds this many samples: a link
  // copies at most a whole block.
  static constexpr std::int32_t blockSamples = link_abi::blockSamples;

  // From now on each call into the module names itself in `record` before
  // it starts (null: nowhere), so that a process that ends inside the
  // module is known to have ended there.
  void markOperationsIn(OperationRecord* operations) { record = operations; }

  // Initializes `handler`, creates the links and switches the mixing link's
  // options through the link menu. False, with a reason, when the module
  // creates no link.
  bool build(link_abi::LinkHandler* handler, const ChainSettings& settings,
             std::string& error);

  // Runs one block of `frames` frames (1 to maxFrames). inputs[i] holds
  // input i's frames × 2 interleaved samples; `before` receives the mixing
  // link's sum as its host routine sees it, `after` its output.
  void runBlock(const double* const* inputs, std::int32_t frames, double* before,
                double* after);

  // Switches the mixing link's mute and DC filter to these states for the
  // blocks from the next one on, each that differs through its link-menu
  // item, as a user switches it. The chain knows each state as it switched
  // it: the item toggles.
  void switchTo(bool mute, bool dcFilter);

 private:
  // The context of an upstream link's host routine: the input block to copy in.
  struct Feed {
    const double* block = nullptr;
    std::int32_t samples = 0;
    static void ZELM_HOST_MEMBER_CALL fill(void* context, BlockDescriptor* descriptor);
  };
  // The context of the mixing link's host routine: where the sum is recorded.
  // The routine leaves the samples as they are. What no call of the block
  // recorded (all of it, for a module that never calls back) is silence.
  struct Tap {
    double* destination = nullptr;
    std::int32_t samples = 0;
    std::int32_t recorded = 0;  // the most samples a call of this block recorded
    static void ZELM_HOST_MEMBER_CALL record(void* context, BlockDescriptor* descriptor);
  };

  ReferenceHostServices services;
  link_abi::LinkHandler* handler = nullptr;
  std::vector<link_abi::AudioLink*> upstreamLinks;
  std::vector<std::unique_ptr<Feed>> feeds;  // the links keep their addresses
  link_abi::AudioLink* mixLink = nullptr;
  Tap tap;
  std::int32_t frameCount = maxFrames;  // the host's variable every link reads
  bool attached = false;
  bool muted = false;
  bool filtered = false;
  OperationRecord* record = nullptr;
};

#endif
