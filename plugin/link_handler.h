// The "audio" link type as the host sees it: the table of operations that
// CreateZelmLinkHandler returns.
//
// The 24 operations of the table the contract declares
// (link_abi::LinkHandler), each in the contract's slot; no other virtual may
// be added. A handler holds no state: every handler answers alike, and the
// status ids are module-wide.
#ifndef ZELM_PLUGIN_LINK_HANDLER_H
#define ZELM_PLUGIN_LINK_HANDLER_H

#include <cstdint>

#include "contract/link_type_abi.h"
#include "link/audio_link.h"
#include "plugin/user_interface.h"

class LinkHandler : public link_abi::LinkHandler {
 public:
  // 1. Registers the muted, DC-offset and DC-filter statuses with the host,
  // each with a newly loaded bitmap, and keeps their ids. Calling it again
  // registers them again.
  void Initialize(HostServices* host) override;
  // 2. Returns 0.
  std::int32_t QueryA() override;
  // 3. Copies "audio" and its NUL (6 bytes) into `dest`.
  void GetTypeName(char* dest) override;
  // 4.-5. Load the input and output port bitmaps anew; the caller owns them.
  HBITMAP GetInputBitmap() override;
  HBITMAP GetOutputBitmap() override;
  // 6. Dark blue.
  COLORREF GetLinkColour() override;
  // 7. A new link, or null when memory runs out.
  AudioLink* CreateLink() override;
  // 8.-9. Do nothing.
  void NotifyA() override;
  void NotifyB() override;
  // 10. Returns 8.
  std::int32_t QueryB() override;
  // 11. Stores 0 at `out` and returns `out`.
  std::int32_t* FillA(std::int32_t* out) override;
  // 12.-14. Do nothing.
  void NotifyC(std::int32_t, std::int32_t, std::int32_t, std::int32_t) override;
  void NotifyD(std::int32_t, std::int32_t, std::int32_t, std::int32_t) override;
  void NotifyE(std::int32_t, std::int32_t, std::int32_t) override;
  // 15.-17. The handler menu: two items that show message boxes (UI thread).
  std::int32_t GetHandlerMenuCount(void* context) override;
  void GetHandlerMenuText(void* context, std::int32_t index, char* dest) override;
  void RunHandlerMenuItem(std::int32_t* counter, std::int32_t index) override;
  // 18.-20. The link menu: the mute and DC-filter switches of `link`.
  std::int32_t GetLinkMenuCount(link_abi::AudioLink* link) override;
  void GetLinkMenuText(link_abi::AudioLink* link, std::int32_t index,
                       char* dest) override;
  void RunLinkMenuItem(link_abi::AudioLink* link, std::int32_t index) override;
  // 21. Returns true; 22.-23. return false.
  bool TestA() override;
  bool TestB() override;
  bool TestC() override;
  // 24. A static text the caller must neither change nor release.
  const char* GetVersionText() override;
};

static_assert(sizeof(LinkHandler) == sizeof(link_abi::LinkHandler),
              "a handler is its table pointer and nothing else");

// The module's handle, set by the entry routine at process attach.
extern HINSTANCE moduleHandle;

// The link type's fixed answers.
constexpr char linkTypeName[] = "audio";
constexpr COLORREF linkColour = 0x00800000;  // red 0, green 0, blue 128
constexpr char versionText[] = "Orvasel version 1.00 by Halvick.";

#endif
