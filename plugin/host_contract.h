// What the host hands to the module, and what the module may assume of it.
//
// The host is a 32-bit Windows program built with Microsoft's compiler. Its
// objects are called through their tables of virtual operations, in slot
// order; member operations use the platform's member calling convention
// (thiscall on 32-bit Windows). Sizes and offsets below are pinned, because
// the host reads and writes these records directly.
#ifndef ZELM_PLUGIN_HOST_CONTRACT_H
#define ZELM_PLUGIN_HOST_CONTRACT_H

#include <cstddef>
#include <cstdint>

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#else
#include "platform/win_types.h"
#endif

// The convention of the host's block routine: a member routine of the host's
// context object, so thiscall on 32-bit Windows and plain elsewhere.
#if defined(_WIN32) && defined(__i386__)
#define HOST_MEMBER_CALL __attribute__((thiscall))
#else
#define HOST_MEMBER_CALL
#endif

// A link's block as the host's routine sees it. The link always names one
// buffer, its own samples, with 2 channels, interleaved by frame.
struct BlockDescriptor {
  double** buffers;             // table of buffer addresses
  std::int32_t frames;          // frames in each buffer
  std::int32_t* channelCounts;  // table of channel counts, one per buffer
  std::int32_t bufferCount;
};

// The host's processing routine, called on the context object given to
// AudioLink::SetCallback. It works on the block in place and leaves its
// output in buffer 0; its result is not used.
using BlockCallback = void(HOST_MEMBER_CALL*)(void* context, BlockDescriptor* block);

// A host-owned list of status ids; AudioLink::GetStatus appends at `count`.
// The host leaves room for at least 3 more ids.
struct StatusList {
  std::int32_t count;
  std::int32_t* items;
};

// The host's services object. The module only calls RegisterStatus, the 26th
// operation; the 25 before it exist to keep the slot.
class HostServices {
 public:
  virtual void Reserved01() = 0;
  virtual void Reserved02() = 0;
  virtual void Reserved03() = 0;
  virtual void Reserved04() = 0;
  virtual void Reserved05() = 0;
  virtual void Reserved06() = 0;
  virtual void Reserved07() = 0;
  virtual void Reserved08() = 0;
  virtual void Reserved09() = 0;
  virtual void Reserved10() = 0;
  virtual void Reserved11() = 0;
  virtual void Reserved12() = 0;
  virtual void Reserved13() = 0;
  virtual void Reserved14() = 0;
  virtual void Reserved15() = 0;
  virtual void Reserved16() = 0;
  virtual void Reserved17() = 0;
  virtual void Reserved18() = 0;
  virtual void Reserved19() = 0;
  virtual void Reserved20() = 0;
  virtual void Reserved21() = 0;
  virtual void Reserved22() = 0;
  virtual void Reserved23() = 0;
  virtual void Reserved24() = 0;
  virtual void Reserved25() = 0;
  // Takes a bitmap the host then owns and a static text; returns the id the
  // module later hands back in StatusLists.
  virtual std::int32_t RegisterStatus(HBITMAP bitmap, const char* text) = 0;
};

// The three status ids, module-wide: 0 until LinkHandler::Initialize
// registers the statuses with the host.
struct StatusTable {
  std::int32_t muted;
  std::int32_t dcOffset;
  std::int32_t dcFilter;
};
extern StatusTable statusTable;

#if defined(__i386__) || defined(_M_IX86)
static_assert(sizeof(BlockDescriptor) == 16, "BlockDescriptor is four 32-bit fields");
static_assert(offsetof(BlockDescriptor, frames) == 4, "frames follows the buffer table");
static_assert(offsetof(BlockDescriptor, channelCounts) == 8, "channel table is third");
static_assert(offsetof(BlockDescriptor, bufferCount) == 12, "buffer count is last");
static_assert(sizeof(StatusList) == 8, "StatusList is a count and an address");
static_assert(offsetof(StatusList, items) == 4, "items follows count");
#endif
static_assert(sizeof(bool) == 1, "bool results are one byte");
static_assert(sizeof(StatusTable) == 12, "three 32-bit ids");

#endif
