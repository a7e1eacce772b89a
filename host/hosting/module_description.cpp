/*
 * Fills a ModuleDescription by putting a module's handler through the calls a host makes to show
 * it. Initialize comes first, and the statuses are then read from the services object it was
 * given. Texts arrive through a local buffer and bitmaps are turned into images. Each step names
 * itself in the record before its call, so a module that ends the process leaves behind the name
 * of the call it was in.
 */
#include "host/hosting/module_description.h"

#include <algorithm>

#include "host/hosting/host_services.h"

namespace {

// Room well beyond the 19 bytes a module may write, and a NUL kept at the end.
constexpr std::size_t textRoom = 256;

// The buffer starts zeroed, so a module that writes nothing yields an empty text.
template <typename Fill>
std::string askText(Fill fill) {
  char text[textRoom] = {};
  fill(text);
  text[textRoom - 1] = '\0';
  return text;
}

// Takes over the handle: it is released whether or not it could be read, and an unreadable one
// becomes an empty optional.
std::optional<BitmapImage> takeBitmap(HBITMAP bitmap) {
  BitmapImage image;
  const bool readable = readBitmap(bitmap, image);
  releaseBitmap(bitmap);
  if (!readable) return std::nullopt;
  return image;
}

}  // namespace

bool describeHandler(link_abi::LinkHandler* handler, ModuleDescription& description,
                     std::string& error, OperationRecord* record) {
  ReferenceHostServices services;
  enterOperation(record, "LinkHandler::Initialize");
  handler->Initialize(&services);
  enterOperation(record, "LinkHandler::GetTypeName");
  description.typeName = askText([&](char* text) { handler->GetTypeName(text); });
  enterOperation(record, "LinkHandler::GetVersionText");
  const char* version = handler->GetVersionText();
  if (version != nullptr) description.versionText = version;
  enterOperation(record, "LinkHandler::GetLinkColour");
  description.colour = handler->GetLinkColour();
  enterOperation(record, "LinkHandler::GetInputBitmap");
  description.inputPort = takeBitmap(handler->GetInputBitmap());
  enterOperation(record, "LinkHandler::GetOutputBitmap");
  description.outputPort = takeBitmap(handler->GetOutputBitmap());
  for (const StatusRegistration& registration : services.registrations()) {
    StatusDescription status;
    status.id = registration.id;
    status.text = registration.text;
    BitmapImage icon;
    if (readBitmap(registration.bitmap, icon)) status.icon = std::move(icon);
    description.statuses.push_back(std::move(status));
  }
  enterOperation(record, "LinkHandler::GetHandlerMenuCount");
  // The clamp bounds the loop whatever the module answers: -3 becomes 0 and 1000 becomes 64.
  const std::int32_t handlerItems =
      std::clamp(handler->GetHandlerMenuCount(nullptr), 0, describedItemLimit);
  enterOperation(record, "LinkHandler::GetHandlerMenuText");
  for (std::int32_t i = 0; i < handlerItems; ++i)
    description.handlerMenu.push_back(
        askText([&](char* text) { handler->GetHandlerMenuText(nullptr, i, text); }));
  enterOperation(record, "LinkHandler::CreateLink");
  link_abi::AudioLink* link = handler->CreateLink();
  // On this failure the description keeps everything gathered so far; only the link menu is left
  // unfilled.
  if (link == nullptr) {
    error = "the module created no link";
    return false;
  }
  enterOperation(record, "LinkHandler::GetLinkMenuCount");
  const std::int32_t linkItems =
      std::clamp(handler->GetLinkMenuCount(link), 0, describedItemLimit);
  enterOperation(record, "LinkHandler::GetLinkMenuText");
  for (std::int32_t i = 0; i < linkItems; ++i)
    description.linkMenu.push_back(
        askText([&](char* text) { handler->GetLinkMenuText(link, i, text); }));
  return true;
}
