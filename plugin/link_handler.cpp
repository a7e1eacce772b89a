/*
 * Answers the host's calls about the link type with fixed values, newly loaded bitmaps, new links
 * and menu requests passed on to the menu functions. Bitmaps are looked up through moduleHandle,
 * which must be set before Initialize or a port bitmap call. Initialize then fills the shared
 * statusTable with the ids the host returns.
 */
#include "plugin/link_handler.h"

#include <cstring>
#include <new>

#include "link/status_table.h"
#include "plugin/menus.h"
#include "plugin/user_interface.h"

using link_abi::BitmapId;
using link_abi::dcFilterStatusBitmap;
using link_abi::dcOffsetStatusBitmap;
using link_abi::inputPortBitmap;
using link_abi::mutedStatusBitmap;
using link_abi::outputPortBitmap;

namespace {

// Each call loads a separate bitmap, so one owner can free its own without touching another's. A
// failed load is passed on as null.
HBITMAP loadModuleBitmap(BitmapId id) {
  return LoadBitmapA(moduleHandle, MAKEINTRESOURCEA(id));
}

struct StatusRegistration {
  BitmapId bitmap;
  const char* text;
  // Names the field of statusTable that receives the id, which lets one loop serve all the
  // statuses.
  std::int32_t StatusTable::*id;
};

const StatusRegistration statusRegistrations[] = {
    {mutedStatusBitmap, "Information: Machine is muted. Unmute for sound.",
     &StatusTable::muted},
    {dcOffsetStatusBitmap, "Warning: Machine has DC offset.", &StatusTable::dcOffset},
    {dcFilterStatusBitmap,
     "Information: Machine is DC filter corrected. UnDC to remove filter.",
     &StatusTable::dcFilter},
};

}  // namespace

void LinkHandler::Initialize(HostServices* host) {
  // The host takes over each bitmap, so none is deleted here. Statuses are registered in table
  // order.
  for (const StatusRegistration& status : statusRegistrations)
    statusTable.*status.id =
        host->RegisterStatus(loadModuleBitmap(status.bitmap), status.text);
}

std::int32_t LinkHandler::QueryA() { return 0; }

void LinkHandler::GetTypeName(char* dest) {
  std::memcpy(dest, linkTypeName, sizeof linkTypeName);
}

HBITMAP LinkHandler::GetInputBitmap() { return loadModuleBitmap(inputPortBitmap); }
HBITMAP LinkHandler::GetOutputBitmap() { return loadModuleBitmap(outputPortBitmap); }
COLORREF LinkHandler::GetLinkColour() { return linkColour; }
// A failed allocation comes back as null rather than as an exception crossing into the host.
AudioLink* LinkHandler::CreateLink() { return new (std::nothrow) AudioLink; }
void LinkHandler::NotifyA() {}
void LinkHandler::NotifyB() {}
std::int32_t LinkHandler::QueryB() { return 8; }

std::int32_t* LinkHandler::FillA(std::int32_t* out) {
  *out = 0;
  return out;
}

void LinkHandler::NotifyC(std::int32_t, std::int32_t, std::int32_t, std::int32_t) {}
void LinkHandler::NotifyD(std::int32_t, std::int32_t, std::int32_t, std::int32_t) {}
void LinkHandler::NotifyE(std::int32_t, std::int32_t, std::int32_t) {}

std::int32_t LinkHandler::GetHandlerMenuCount(void*) { return handlerMenuItemCount; }

void LinkHandler::GetHandlerMenuText(void*, std::int32_t index, char* dest) {
  copyHandlerMenuText(index, dest);
}

void LinkHandler::RunHandlerMenuItem(std::int32_t* counter, std::int32_t index) {
  runHandlerMenuItem(counter, index);
}

// The count ignores the link, so every link offers the same number of items.
std::int32_t LinkHandler::GetLinkMenuCount(link_abi::AudioLink*) {
  return linkMenuItemCount;
}

// The host's link is one this module created.
void LinkHandler::GetLinkMenuText(link_abi::AudioLink* link, std::int32_t index,
                                  char* dest) {
  copyLinkMenuText(*static_cast<AudioLink*>(link), index, dest);
}

// The downcast is not checked at run time: it holds only for a link that came from CreateLink.
void LinkHandler::RunLinkMenuItem(link_abi::AudioLink* link, std::int32_t index) {
  runLinkMenuItem(*static_cast<AudioLink*>(link), index);
}

bool LinkHandler::TestA() { return true; }
bool LinkHandler::TestB() { return false; }
bool LinkHandler::TestC() { return false; }
const char* LinkHandler::GetVersionText() { return versionText; }
