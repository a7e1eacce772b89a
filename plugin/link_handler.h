// The "audio" link type as the host sees it: the table of operations that
// CreateZelmLinkHandler returns.
//
// The 24 virtual operations are the interface, in slot order; their argument
// counts, ignored arguments included, are binding (under thiscall the callee
// pops its arguments, so one too few moves the host's stack on every call).
// No destructor and no other virtual may be added. A handler holds no state:
// every handler answers alike, and the status ids are module-wide.
#ifndef ZELM_PLUGIN_LINK_HANDLER_H
#define ZELM_PLUGIN_LINK_HANDLER_H

#include <cstdint>

#include "link/audio_link.h"
#include "plugin/host_contract.h"

class LinkHandler {
 public:
  // 1. Registers the muted, DC-offset and DC-filter statuses with the host,
  // each with a newly loaded bitmap, and keeps their ids. Calling it again
  // registers them again.
  virtual void Initialize(HostServices* host);
  // 2. Returns 0.
  virtual std::int32_t QueryA();
  // 3. Copies "audio" and its NUL (6 bytes) into `dest`.
  virtual void GetTypeName(char* dest);
  // 4.-5. Load the input and output port bitmaps anew; the caller owns them.
  virtual HBITMAP GetInputBitmap();
  virtual HBITMAP GetOutputBitmap();
  // 6. Dark blue.
  virtual COLORREF GetLinkColour();
  // 7. A new link, or null when memory runs out.
  virtual AudioLink* CreateLink();
  // 8.-9. Do nothing.
  virtual void NotifyA();
  virtual void NotifyB();
  // 10. Returns 8.
  virtual std::int32_t QueryB();
  // 11. Stores 0 at `out` and returns `out`.
  virtual std::int32_t* FillA(std::int32_t* out);
  // 12.-14. Do nothing.
  virtual void NotifyC(std::int32_t, std::int32_t, std::int32_t, std::int32_t);
  virtual void NotifyD(std::int32_t, std::int32_t, std::int32_t, std::int32_t);
  virtual void NotifyE(std::int32_t, std::int32_t, std::int32_t);
  // 15.-17. The handler menu: two items that show message boxes (UI thread).
  virtual std::int32_t GetHandlerMenuCount(void* context);
  virtual void GetHandlerMenuText(void* context, std::int32_t index, char* dest);
  virtual void RunHandlerMenuItem(std::int32_t* counter, std::int32_t index);
  // 18.-20. The link menu: the mute and DC-filter switches of `link`.
  virtual std::int32_t GetLinkMenuCount(AudioLink* link);
  virtual void GetLinkMenuText(AudioLink* link, std::int32_t index, char* dest);
  virtual void RunLinkMenuItem(AudioLink* link, std::int32_t index);
  // 21. Returns true; 22.-23. return false.
  virtual bool TestA();
  virtual bool TestB();
  virtual bool TestC();
  // 24. A static text the caller must neither change nor release.
  virtual const char* GetVersionText();
};

// The module's handle, set by the entry routine at process attach.
extern HINSTANCE moduleHandle;

// The link type's fixed answers.
constexpr char linkTypeName[] = "audio";
constexpr COLORREF linkColour = 0x00800000;  // red 0, green 0, blue 128
constexpr char versionText[] = "Orvasel version 1.00 by Halvick.";

// The module's bitmap resources.
enum BitmapId : std::uint16_t {
  inputPortBitmap = 103,
  outputPortBitmap = 104,
  mutedStatusBitmap = 106,
  dcOffsetStatusBitmap = 107,
  dcFilterStatusBitmap = 108,
};

#endif
