// Native modules that are the sound module with one fault: each loads the
// sound module (SOUND_MODULE_PATH), hands out its handler and links, and
// puts its own operation into one slot of a copy of their tables (FAULT
// names which):
//   no_version_text  GetVersionText answers null;
//   version_crash    GetVersionText crashes;
//   filter_one_bit   a filtered block's first sample is one bit off;
//   past_block       a copy out writes one sample past frames × 2;
//   hang_one_frame   Process never returns from a block of 1 frame;
//   mute_ignored     Process treats a muted link as unmuted;
//   filter_ignored   Process treats a filtered link as unfiltered;
//   wrong_coefficient  the DC filter's recurrence runs with 0.99 for its
//                    coefficient;
//   subnormals_kept  a filtered block whose first sample is 0 gets the
//                    smallest subnormal there instead;
//   extra_export     the operations are sound, but the module exports a
//                    second function;
//   wrong_colour     the link colour is red, not dark blue;
//   filter_not_cleared  the link menu switches the filter on with its
//                    old state;
//   block_not_cleared   a block's first MixInput adds to the last block
//                    instead of starting from silence;
//   no_count         the handler menu's item 0 counts in a copy of the
//                    host's counter;
//   no_frame_clamp   a frame count above 256 is used as given, in the
//                    descriptor the host's routine sees;
//   statuses_reordered  GetStatus lists the filter's id before the mute's;
//   crash_third_block   a link's third Process crashes;
//   allocates_in_process  Process keeps a copy of each block in a newly
//                    allocated buffer;
//   locks_in_process    Process holds a mutex;
//   sleeps_in_process   Process yields the processor;
//   writes_in_process   Process writes its block's first sample to a file
//                    it opened in its first call;
//   slow_process     Process works 100 microseconds longer than it needs;
//   over_budget      Process works 6 ms longer than it needs, more than a
//                    block of 256 frames lasts at 44100 Hz (5.8 ms);
//   stalls_once      the module's 5000th Process stalls for 20 ms, the
//                    others take what they need;
//   late_bit         from the 100,001st Process of the module on, a block's
//                    first sample is one bit off;
//   filter_status_bitmap  the DC filter's status is registered with the
//                    bitmap of the DC offset's;
//   reset_after_switch  the link menu switches the filter on before it asks
//                    for the filter's reset, not after;
//   muted_first_input   a muted link's first MixInput of a block adds the
//                    input into the sum the host's routine sees;
//   late_mute        from the 3rd Process of a link after its mute was
//                    switched on, while it stays muted, the block's first
//                    sample is one bit off.
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <thread>

#include "contract/audio_link_fields.h"
#include "contract/link_type_abi.h"
#include "host/hosting/host_services.h"
#include "tests/linkhost/patched_tables.h"

using link_abi::AudioLink;
using link_abi::fieldsOf;
using link_abi::LinkHandler;

namespace {

#if FAULT_no_version_text
const char* versionText(void*) { return nullptr; }
#elif FAULT_version_crash
const char* versionText(void*) {
  static const char* volatile nowhere = nullptr;
  return reinterpret_cast<const char*>(std::strlen(nowhere));
}
#elif FAULT_filter_one_bit
void process(AudioLink* link) {
  callReal<void>(realLinkSlots, 2, link);
  auto& fields = fieldsOf(link);
  if (fields.filterOn && fields.callback != nullptr) {
    std::uint64_t bits;
    std::memcpy(&bits, &fields.samples[0], sizeof bits);
    bits ^= 1;
    std::memcpy(&fields.samples[0], &bits, sizeof bits);
  }
}
#elif FAULT_past_block
void routeOutput(AudioLink* link, AudioLink* target, std::int32_t a, std::int32_t b,
                 double* dest) {
  callReal<void>(realLinkSlots, 11, link, target, a, b, dest);
  if (target == nullptr) dest[fieldsOf(link).frames * 2] = 0.0;
}
#elif FAULT_hang_one_frame
void process(AudioLink* link) {
  if (*fieldsOf(link).frameSource == 1)
    for (;;) pause();
  callReal<void>(realLinkSlots, 2, link);
}
#elif FAULT_mute_ignored
void process(AudioLink* link) {
  auto& fields = fieldsOf(link);
  const bool muted = fields.muted;
  fields.muted = false;
  callReal<void>(realLinkSlots, 2, link);
  fields.muted = muted;
}
#elif FAULT_filter_ignored
void process(AudioLink* link) {
  auto& fields = fieldsOf(link);
  const bool filtered = fields.filterOn;
  fields.filterOn = false;
  callReal<void>(realLinkSlots, 2, link);
  fields.filterOn = filtered;
}
#elif FAULT_wrong_coefficient
// The sound module's block untreated by its filter, then the recurrence
// y = x - x_prev + a·y_prev in the link's own filter state, a off by 0.0012.
void process(AudioLink* link) {
  auto& fields = fieldsOf(link);
  const bool filtered = fields.filterOn && fields.callback != nullptr;
  if (!filtered) return callReal<void>(realLinkSlots, 2, link);
  fields.filterOn = false;
  callReal<void>(realLinkSlots, 2, link);
  fields.filterOn = true;
  constexpr double wrongCoefficient = 0.99;
  for (std::int32_t frame = 0; frame < fields.descriptor.frames; ++frame)
    for (int channel = 0; channel < 2; ++channel) {
      double& sample = fields.samples[frame * 2 + channel];
      const double out = sample - fields.filterIn[channel] +
                         wrongCoefficient * fields.filterOut[channel];
      fields.filterIn[channel] = sample;
      fields.filterOut[channel] = out;
      sample = out;
    }
}
#elif FAULT_subnormals_kept
void process(AudioLink* link) {
  callReal<void>(realLinkSlots, 2, link);
  auto& fields = fieldsOf(link);
  if (fields.filterOn && fields.callback != nullptr && fields.samples[0] == 0.0)
    fields.samples[0] = std::numeric_limits<double>::denorm_min();
}
#elif FAULT_no_count
void runHandlerMenuItem(void* handler, std::int32_t* counter, std::int32_t index) {
  std::int32_t copy = *counter;
  callReal<void>(realHandlerSlots, 16, handler, &copy, index);
}
#elif FAULT_extra_export
#elif FAULT_wrong_colour
COLORREF linkColour(void*) { return 0x00000080; }
#elif FAULT_filter_not_cleared
void runLinkMenuItem(void* handler, AudioLink* link, std::int32_t index) {
  auto& fields = fieldsOf(link);
  double in[10], out[10];
  std::memcpy(in, fields.filterIn, sizeof in);
  std::memcpy(out, fields.filterOut, sizeof out);
  callReal<void>(realHandlerSlots, 19, handler, link, index);
  if (index == 1 && fields.filterOn) {
    fields.filterResetPending = false;
    std::memcpy(fields.filterIn, in, sizeof in);
    std::memcpy(fields.filterOut, out, sizeof out);
  }
}
#elif FAULT_block_not_cleared
void mixInput(AudioLink* link, std::int32_t a, std::int32_t b, std::int32_t c) {
  auto& fields = fieldsOf(link);
  const bool starts = fields.blockDone;
  double last[link_abi::blockSamples];
  std::memcpy(last, fields.samples, sizeof last);
  callReal<void>(realLinkSlots, 1, link, a, b, c);
  if (starts)
    for (int i = 0; i < link_abi::blockSamples; ++i) fields.samples[i] += last[i];
}
#elif FAULT_no_frame_clamp
// The host's routine is called through this one, which puts the host's
// count, unclamped, where the block's frames are kept.
struct Unclamped {
  AudioLink* link;
  void* context;
  BlockCallback routine;
  static void ZELM_HOST_MEMBER_CALL call(void* context, BlockDescriptor* block) {
    auto* self = static_cast<Unclamped*>(context);
    auto& fields = fieldsOf(self->link);
    if (fields.frameSource != nullptr && *fields.frameSource > link_abi::maxFrames) {
      fields.frames = *fields.frameSource;
      block->frames = *fields.frameSource;
    }
    self->routine(self->context, block);
  }
};
void process(AudioLink* link) {
  auto& fields = fieldsOf(link);
  if (fields.callback == nullptr) {
    callReal<void>(realLinkSlots, 2, link);
    return;
  }
  Unclamped unclamped{link, fields.callbackContext, fields.callback};
  fields.callbackContext = &unclamped;
  fields.callback = &Unclamped::call;
  callReal<void>(realLinkSlots, 2, link);
  fields.callbackContext = unclamped.context;
  fields.callback = unclamped.routine;
}
#elif FAULT_statuses_reordered
StatusList* getStatus(AudioLink* link, StatusList* list) {
  const std::int32_t start = list->count;
  callReal<StatusList*>(realLinkSlots, 12, link, list);
  std::reverse(list->items + start, list->items + list->count);
  return list;
}
#elif FAULT_crash_third_block
struct BlocksOfLink {
  AudioLink* link;
  int blocks;
};
BlocksOfLink blocksOfLinks[256];
void process(AudioLink* link) {
  int* blocks = nullptr;
  for (BlocksOfLink& entry : blocksOfLinks)
    if (entry.link == link || entry.link == nullptr) {
      entry.link = link;
      blocks = &entry.blocks;
      break;
    }
  if (blocks != nullptr && ++*blocks == 3) {
    static int* volatile nowhere = nullptr;
    *nowhere = 3;
  }
  callReal<void>(realLinkSlots, 2, link);
}
#elif FAULT_allocates_in_process
double* lastBlock = nullptr;
void process(AudioLink* link) {
  callReal<void>(realLinkSlots, 2, link);
  delete[] lastBlock;
  lastBlock = new double[link_abi::blockSamples];
  std::memcpy(lastBlock, fieldsOf(link).samples, sizeof(double) * link_abi::blockSamples);
}
#elif FAULT_locks_in_process
std::mutex blockLock;
void process(AudioLink* link) {
  std::lock_guard<std::mutex> hold(blockLock);
  callReal<void>(realLinkSlots, 2, link);
}
#elif FAULT_sleeps_in_process
void process(AudioLink* link) {
  std::this_thread::yield();
  callReal<void>(realLinkSlots, 2, link);
}
#elif FAULT_writes_in_process
int logFile = -1;
void process(AudioLink* link) {
  callReal<void>(realLinkSlots, 2, link);
  if (logFile < 0) logFile = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (write(logFile, fieldsOf(link).samples, sizeof(double)) < 0) logFile = -1;
}
#elif FAULT_slow_process
void process(AudioLink* link) {
  // Busy, not asleep: what a wasteful filter costs.
  const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(100);
  while (std::chrono::steady_clock::now() < until) {
  }
  callReal<void>(realLinkSlots, 2, link);
}
#elif FAULT_over_budget || FAULT_stalls_once
void busyFor(std::chrono::microseconds time) {
  const auto until = std::chrono::steady_clock::now() + time;
  while (std::chrono::steady_clock::now() < until) {
  }
}
#if FAULT_over_budget
void process(AudioLink* link) {
  busyFor(std::chrono::microseconds(6000));
  callReal<void>(realLinkSlots, 2, link);
}
#else
long blocksProcessed = 0;
void process(AudioLink* link) {
  if (++blocksProcessed == 5000) busyFor(std::chrono::microseconds(20000));
  callReal<void>(realLinkSlots, 2, link);
}
#endif
#elif FAULT_late_bit
// Far more blocks than any group but the soak runs.
constexpr long soundBlocks = 100000;
long blocksProcessed = 0;
void process(AudioLink* link) {
  callReal<void>(realLinkSlots, 2, link);
  if (++blocksProcessed <= soundBlocks) return;
  auto& fields = fieldsOf(link);
  std::uint64_t bits;
  std::memcpy(&bits, &fields.samples[0], sizeof bits);
  bits ^= 1;
  std::memcpy(&fields.samples[0], &bits, sizeof bits);
}
#elif FAULT_filter_status_bitmap
// The sound module's bitmaps are freed by the user-interface library it
// imports, found through it.
void deleteBitmap(HBITMAP bitmap) {
  using Delete = int (*)(HBITMAP);
  static const auto remove = reinterpret_cast<Delete>(
      dlsym(dlopen(SOUND_MODULE_PATH, RTLD_NOW | RTLD_NOLOAD), "DeleteObject"));
  if (remove != nullptr && bitmap != nullptr) remove(bitmap);
}
// The host's services, through which the module's registrations pass: the
// third is given a bitmap of the second's resource, loaded anew by a second
// Initialize whose registrations go nowhere.
class Capture : public ReservedHostServices {
 public:
  std::int32_t RegisterStatus(HBITMAP bitmap, const char*) override {
    bitmaps[count++ % 3] = bitmap;
    return 0;
  }
  HBITMAP bitmaps[3] = {};
  int count = 0;
};
class Substitute : public ReservedHostServices {
 public:
  Substitute(HostServices* host, HBITMAP offset) : host(host), offset(offset) {}
  std::int32_t RegisterStatus(HBITMAP bitmap, const char* text) override {
    if (++count == 3) {
      deleteBitmap(bitmap);
      bitmap = offset;
    }
    return host->RegisterStatus(bitmap, text);
  }
  HostServices* host;
  HBITMAP offset;
  int count = 0;
};
void initialize(void* handler, HostServices* host) {
  Capture capture;
  callReal<void>(realHandlerSlots, 0, handler, static_cast<HostServices*>(&capture));
  deleteBitmap(capture.bitmaps[0]);
  deleteBitmap(capture.bitmaps[2]);
  Substitute substitute(host, capture.bitmaps[1]);
  callReal<void>(realHandlerSlots, 0, handler, static_cast<HostServices*>(&substitute));
}
#elif FAULT_reset_after_switch
void runLinkMenuItem(void* handler, AudioLink* link, std::int32_t index) {
  if (index != 1) return callReal<void>(realHandlerSlots, 19, handler, link, index);
  auto& fields = fieldsOf(link);
  bool current = fields.filterOn.load(std::memory_order_relaxed);
  while (!fields.filterOn.compare_exchange_weak(current, !current,
                                                std::memory_order_acq_rel)) {
  }
  if (!current) fields.filterResetPending.store(true, std::memory_order_release);
}
#elif FAULT_muted_first_input
void mixInput(AudioLink* link, std::int32_t a, std::int32_t b, std::int32_t c) {
  auto& fields = fieldsOf(link);
  if (!fields.blockDone || !fields.muted.load() || fields.input == nullptr)
    return callReal<void>(realLinkSlots, 1, link, a, b, c);
  fields.muted = false;
  callReal<void>(realLinkSlots, 1, link, a, b, c);
  fields.muted = true;
}
#elif FAULT_late_mute
struct MuteCount {
  const AudioLink* link = nullptr;
  bool muted = false;
  int blocks = 0;  // Processed since the mute was switched on
};
MuteCount counts[64];
void process(AudioLink* link) {
  callReal<void>(realLinkSlots, 2, link);
  // A link's count until another link takes its place.
  MuteCount* count = &counts[(reinterpret_cast<std::uintptr_t>(link) >> 4) % 64];
  if (count->link != link) *count = MuteCount{link, false, 0};
  auto& fields = fieldsOf(link);
  const bool muted = fields.muted;
  if (muted && !count->muted) count->blocks = 0;
  count->muted = muted;
  if (!muted || ++count->blocks < 3) return;
  std::uint64_t bits;
  std::memcpy(&bits, &fields.samples[0], sizeof bits);
  bits ^= 1;
  std::memcpy(&fields.samples[0], &bits, sizeof bits);
}
#else
#error "FAULT names the fault"
#endif

void patch() {
#if FAULT_no_version_text || FAULT_version_crash
  handlerSlotsCopy[23] = reinterpret_cast<void*>(&versionText);
#elif FAULT_no_count
  handlerSlotsCopy[16] = reinterpret_cast<void*>(&runHandlerMenuItem);
#elif FAULT_wrong_colour
  handlerSlotsCopy[5] = reinterpret_cast<void*>(&linkColour);
#elif FAULT_filter_not_cleared
  handlerSlotsCopy[19] = reinterpret_cast<void*>(&runLinkMenuItem);
#elif FAULT_block_not_cleared || FAULT_muted_first_input
  linkSlotsCopy[1] = reinterpret_cast<void*>(&mixInput);
#elif FAULT_filter_status_bitmap
  handlerSlotsCopy[0] = reinterpret_cast<void*>(&initialize);
#elif FAULT_reset_after_switch
  handlerSlotsCopy[19] = reinterpret_cast<void*>(&runLinkMenuItem);
#elif FAULT_past_block
  linkSlotsCopy[11] = reinterpret_cast<void*>(&routeOutput);
#elif FAULT_statuses_reordered
  linkSlotsCopy[12] = reinterpret_cast<void*>(&getStatus);
#elif !FAULT_extra_export
  linkSlotsCopy[2] = reinterpret_cast<void*>(&process);
#endif
}

}  // namespace

#if FAULT_extra_export
extern "C" __attribute__((visibility("default"))) int ZelmDebugLevel() { return 0; }
#endif

extern "C" __attribute__((visibility("default"))) void* CreateZelmLinkHandler() {
  return patchedHandler(soundModuleFactory(), &patch);
}
