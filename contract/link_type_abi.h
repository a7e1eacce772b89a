// The binary interface of the "audio" link type, as a host sees it: the
// records the host and the module exchange, the host's services object, and
// the module's two tables of operations, the LinkHandler and the AudioLink.
// A host needs this header and nothing of the module's.
//
// Every table is called through its table pointer, in slot order. Member
// operations use the platform's member calling convention: thiscall on
// 32-bit Windows (the object in ECX, arguments pushed as 32-bit words, the
// callee pops them), the ordinary one elsewhere. Since the callee pops, the
// number of arguments of each operation is binding, ignored ones included.
// No table has a destructor, and none grows: a host built against this
// header calls exactly these slots. Results: int32 and pointers in EAX, a
// bool in AL.
//
// No operation reports an error or throws. Every operation runs on the
// caller's thread; the module starts no thread and takes no lock. The
// module frees nothing it hands out; the host ends handlers and links by
// ending the process or unloading the module.
#ifndef ZELM_CONTRACT_LINK_TYPE_ABI_H
#define ZELM_CONTRACT_LINK_TYPE_ABI_H

#include <cstddef>
#include <cstdint>

// The two Windows types the tables speak in, declared here so that a host
// needs no system header. On Windows they are the system's own: the strict
// handle <windows.h> declares and a DWORD; a translation unit that includes
// both sees each declared twice, and the compiler holds the two alike. Off
// Windows a bitmap handle names a bitmap of the native user32 stand-in.
#ifdef _WIN32
typedef struct HBITMAP__* HBITMAP;
typedef unsigned long COLORREF;
#else
typedef struct NativeBitmap* HBITMAP;
typedef std::uint32_t COLORREF;
#endif

// The convention of the host's block routine: a member routine of the host's
// context object, so thiscall on 32-bit Windows and plain elsewhere.
#if defined(_WIN32) && defined(__i386__)
#define ZELM_HOST_MEMBER_CALL __attribute__((thiscall))
#else
#define ZELM_HOST_MEMBER_CALL
#endif

namespace link_abi {

// A link's block: frames of 2 channels, interleaved, at most 512 samples, so
// at most 256 frames.
constexpr std::int32_t channelCount = 2;
constexpr std::int32_t blockSamples = 512;
constexpr std::int32_t maxFrames = blockSamples / channelCount;

}  // namespace link_abi

// A link's block as the host's routine sees it. The link always names one
// buffer, its own samples, with 2 channels, interleaved by frame (frame f,
// channel c at f × channels + c).
struct BlockDescriptor {
  double** buffers;             // table of buffer addresses
  std::int32_t frames;          // frames in each buffer
  std::int32_t* channelCounts;  // table of channel counts, one per buffer
  std::int32_t bufferCount;
};

// The host's processing routine, called on the context object given to
// AudioLink::SetCallback, on the thread that calls AudioLink::Process. It
// works on the block in place and leaves its output in buffer 0: the
// descriptor's frames, each of as many samples as channel entry 0 says. Its
// result is not used, and the link never reads the descriptor back.
using BlockCallback = void(ZELM_HOST_MEMBER_CALL*)(void* context, BlockDescriptor* block);

// A host-owned list of status ids; AudioLink::GetStatus appends at `count`.
// The host leaves room for at least 3 more ids.
struct StatusList {
  std::int32_t count;
  std::int32_t* items;
};

// The host's services object, handed to LinkHandler::Initialize. The module
// only calls RegisterStatus, the 26th operation; the 25 before it exist to
// keep the slot and are never called. The module keeps no pointer to it.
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
  // 26. Called by Initialize, on its thread, once per status. Takes a newly
  // loaded bitmap that the host then owns and a static, NUL-terminated text;
  // returns the id the module later hands back in StatusLists.
  virtual std::int32_t RegisterStatus(HBITMAP bitmap, const char* text) = 0;
};

namespace link_abi {

// One link: the table a host drives for every link it creates. Its audio
// operations (1-12, 14) run on the host's audio thread, one block after
// another; ToggleMute and ToggleFilter (through the handler's link menu) and
// GetStatus may also run on its user-interface thread at the same time.
//
// One block for a link L, as the module expects it: each upstream link's
// Process or ForwardOutput points L's input at its own samples and the host
// calls L's MixInput to add them; L's Process runs the host's routine on the
// sum, mutes or filters it and hands it on; RouteOutput with a null target
// copies it out. AttachFrameCount comes before a link's first MixInput,
// Process or copying RouteOutput.
class AudioLink {
 public:
  // 1. Returns 0.
  virtual std::int32_t QueryA() = 0;
  // 2. Audio thread. Adds the input an upstream link handed in to the
  // samples, after starting a new block (samples cleared, frame count read
  // again) if the last one was processed. Adds nothing while muted or when
  // no input was handed in. The three arguments are ignored.
  virtual void MixInput(std::int32_t, std::int32_t, std::int32_t) = 0;
  // 3. Audio thread. Starts a block if needed, calls the host's routine (if
  // set) with the link's descriptor, then mutes and filters the result, and
  // points the next link's input at the samples. Marks the block done.
  virtual void Process() = 0;
  // 4. Audio thread. Points the next link's input at the samples, if there
  // is a next link; the samples stay as they are.
  virtual void ForwardOutput() = 0;
  // 5. Does nothing.
  virtual void NotifyA(std::int32_t, std::int32_t) = 0;
  // 6.-8. Return false.
  virtual bool TestA(std::int32_t, std::int32_t) = 0;
  virtual bool TestB(std::int32_t, std::int32_t) = 0;
  virtual bool TestC(std::int32_t, std::int32_t) = 0;
  // 9.-10. Do nothing.
  virtual void NotifyB() = 0;
  virtual void NotifyC() = 0;
  // 11. Audio thread. Keeps the host's frames-per-block variable, which must
  // stay valid for the link's life and is read at every block start; reads
  // it at once, clamped to 0..256. The samples are kept.
  virtual void AttachFrameCount(std::int32_t* frameCount) = 0;
  // 12. Audio thread. A non-null `target` (a link of this module) becomes
  // the next link. A null one copies the block's frames × channels samples
  // (at most 512) into `dest`; the next link stays. The middle two
  // arguments are ignored.
  virtual void RouteOutput(AudioLink* target, std::int32_t, std::int32_t,
                           double* dest) = 0;
  // 13. Any thread. Appends the ids of the active statuses (muted, DC
  // offset, DC filter, in that order; 0 before Initialize) to `list` and
  // returns it.
  virtual StatusList* GetStatus(StatusList* list) = 0;
  // 14. Audio thread. Keeps the host's routine and the context it is called
  // on; a null routine switches the callback off. The middle argument is
  // ignored.
  virtual void SetCallback(void* context, std::int32_t, BlockCallback routine) = 0;

 protected:
  // Not part of the table: a host never deletes a link.
  ~AudioLink() = default;
};

// The link type: the table CreateZelmLinkHandler returns. A handler holds no
// state; every handler answers alike and any number may exist. Unless said
// otherwise an operation may be called on any thread.
class LinkHandler {
 public:
  // 1. Registers the muted, DC-offset and DC-filter statuses, in that
  // order, each with a newly loaded bitmap, and keeps their ids module-wide.
  // Called again, it registers them again.
  virtual void Initialize(HostServices* host) = 0;
  // 2. Returns 0.
  virtual std::int32_t QueryA() = 0;
  // 3. Copies "audio" and its NUL into `dest` (at least 19 bytes).
  virtual void GetTypeName(char* dest) = 0;
  // 4.-5. Load the input and output port bitmaps anew; the caller owns them.
  virtual HBITMAP GetInputBitmap() = 0;
  virtual HBITMAP GetOutputBitmap() = 0;
  // 6. The link colour, 0x00BBGGRR.
  virtual COLORREF GetLinkColour() = 0;
  // 7. A new link (unmuted, filter off, samples zero), or null when memory
  // runs out.
  virtual AudioLink* CreateLink() = 0;
  // 8.-9. Do nothing.
  virtual void NotifyA() = 0;
  virtual void NotifyB() = 0;
  // 10. Returns 8.
  virtual std::int32_t QueryB() = 0;
  // 11. Stores 0 at `out` and returns `out`.
  virtual std::int32_t* FillA(std::int32_t* out) = 0;
  // 12.-14. Do nothing.
  virtual void NotifyC(std::int32_t, std::int32_t, std::int32_t, std::int32_t) = 0;
  virtual void NotifyD(std::int32_t, std::int32_t, std::int32_t, std::int32_t) = 0;
  virtual void NotifyE(std::int32_t, std::int32_t, std::int32_t) = 0;
  // 15.-17. The handler menu, on the user-interface thread: its item count,
  // an item's text into `dest` (at least 19 bytes; an index that names no
  // item leaves it untouched), and running an item, which counts in the
  // host's `counter` and shows a message box until it is answered. The
  // first argument of 15 and 16 is ignored.
  virtual std::int32_t GetHandlerMenuCount(void* context) = 0;
  virtual void GetHandlerMenuText(void* context, std::int32_t index, char* dest) = 0;
  virtual void RunHandlerMenuItem(std::int32_t* counter, std::int32_t index) = 0;
  // 18.-20. The link menu of `link`, a link of this module: its item count,
  // an item's text (as 16), and running an item, which switches the link's
  // mute (item 0) or DC filter (item 1). Safe beside the link's audio thread.
  virtual std::int32_t GetLinkMenuCount(AudioLink* link) = 0;
  virtual void GetLinkMenuText(AudioLink* link, std::int32_t index, char* dest) = 0;
  virtual void RunLinkMenuItem(AudioLink* link, std::int32_t index) = 0;
  // 21. Returns true; 22.-23. return false.
  virtual bool TestA() = 0;
  virtual bool TestB() = 0;
  virtual bool TestC() = 0;
  // 24. A static text the caller must neither change nor release.
  virtual const char* GetVersionText() = 0;

 protected:
  // Not part of the table: a host never deletes a handler.
  ~LinkHandler() = default;
};

// The exported factory, found by this name: a new handler, or null when
// memory runs out.
using LinkHandlerFactory = LinkHandler* (*)();
constexpr char factoryName[] = "CreateZelmLinkHandler";

// The slots of each table, as a host counts them.
constexpr std::int32_t linkSlotCount = 14;
constexpr std::int32_t handlerSlotCount = 24;
constexpr std::int32_t hostServicesSlotCount = 26;

// The statuses, in the order Initialize registers them and GetStatus appends
// their ids; a StatusList has room for statusCount more ids.
enum StatusIndex : std::int32_t { mutedStatus, dcOffsetStatus, dcFilterStatus };
constexpr std::int32_t statusCount = 3;

// The module's bitmap resources, by the numeric id LoadBitmapA finds each by:
// the port bitmaps of GetInputBitmap and GetOutputBitmap, and the bitmap each
// status is registered with.
enum BitmapId : std::uint16_t {
  inputPortBitmap = 103,
  outputPortBitmap = 104,
  mutedStatusBitmap = 106,
  dcOffsetStatusBitmap = 107,
  dcFilterStatusBitmap = 108,
};

// The DC filter a link whose filter is on applies after the host's routine:
// y[n] = (x[n] - x[n-1]) + dcFilterCoefficient * y[n-1] per channel, in IEEE
// double without fused multiply-add.
constexpr double dcFilterCoefficient = 0.9912;  // bit pattern 0x3FEFB7E90FF97247

}  // namespace link_abi

#if defined(__i386__) || defined(_M_IX86)
static_assert(sizeof(BlockDescriptor) == 16, "BlockDescriptor is four 32-bit fields");
static_assert(offsetof(BlockDescriptor, frames) == 4, "frames follows the buffer table");
static_assert(offsetof(BlockDescriptor, channelCounts) == 8, "channel table is third");
static_assert(offsetof(BlockDescriptor, bufferCount) == 12, "buffer count is last");
static_assert(sizeof(StatusList) == 8, "StatusList is a count and an address");
static_assert(offsetof(StatusList, items) == 4, "items follows count");
#endif
static_assert(sizeof(bool) == 1, "bool results are one byte");
static_assert(sizeof(link_abi::AudioLink) == sizeof(void*) &&
                  sizeof(link_abi::LinkHandler) == sizeof(void*) &&
                  sizeof(HostServices) == sizeof(void*),
              "a table holds nothing but its table pointer");

#endif
