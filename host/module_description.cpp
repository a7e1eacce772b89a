/*
 * Gathers what a host shows about a module and turns it into bytes and back. describeHandler calls
 * into the module in a fixed order and copies texts and pixels into the description's own storage.
 * encodeDescription and decodeDescription walk the same fields in the same order; the bytes carry
 * no tags, so a change to one needs the same change in the other. Counts and sizes read back are
 * held to limits before memory is sized from them.
 */
#include "host/module_description.h"

#include <algorithm>

#include "host/host_services.h"

namespace {

// Room well beyond the 19 bytes a module may write, and a NUL kept at the end.
constexpr std::size_t textRoom = 256;
// A module that claims more menu items than this is not believed.
constexpr std::int32_t menuItemLimit = 64;
// Bitmaps larger than this are not carried across the bridge.
constexpr std::int32_t bitmapSideLimit = 1024;

// The buffer starts zeroed, so a module that writes nothing yields an empty string. Setting the
// last byte back to NUL bounds the conversion to a string at 255 characters.
template <typename Fill>
std::string askText(Fill fill) {
  char text[textRoom] = {};
  fill(text);
  text[textRoom - 1] = '\0';
  return text;
}

// Gives up the bitmap whether or not it could be read: the pixels are copied out first, then the
// handle is released, and only then is the result judged.
std::optional<BitmapImage> takeBitmap(HBITMAP bitmap) {
  BitmapImage image;
  const bool readable = readBitmap(bitmap, image);
  releaseBitmap(bitmap);
  if (!readable) return std::nullopt;
  return image;
}

void encodeBitmap(const std::optional<BitmapImage>& image, ByteWriter& writer) {
  if (!image) {
    writer.u32(0);
    return;
  }
  writer.u32(1);
  writer.i32(image->width);
  writer.i32(image->height);
  // No pixel count is written, since the reader derives it from the sides: 2 by 3 means 6 pixels,
  // 24 bytes. The pixels must therefore number exactly width times height, or the fields after
  // them are misread.
  writer.put(image->pixels.data(), image->pixels.size() * sizeof(std::uint32_t));
}

bool decodeBitmap(ByteReader& reader, std::optional<BitmapImage>& image) {
  std::uint32_t present = 0;
  if (!reader.u32(present)) return false;
  if (present == 0) {
    image.reset();
    return true;
  }
  BitmapImage decoded;
  if (!reader.i32(decoded.width) || !reader.i32(decoded.height)) return false;
  // Checked before the resize, so a damaged size can ask for at most 1024 * 1024 pixels, 4 MiB. A
  // side of 0 or 1025 fails the whole description.
  if (decoded.width <= 0 || decoded.height <= 0 || decoded.width > bitmapSideLimit ||
      decoded.height > bitmapSideLimit)
    return false;
  decoded.pixels.resize(std::size_t(decoded.width) * std::size_t(decoded.height));
  if (!reader.take(decoded.pixels.data(), decoded.pixels.size() * sizeof(std::uint32_t)))
    return false;
  // Assigned only once all the pixels have arrived; a failed read leaves image as it was.
  image = std::move(decoded);
  return true;
}

void encodeTexts(const std::vector<std::string>& texts, ByteWriter& writer) {
  writer.u32(static_cast<std::uint32_t>(texts.size()));
  for (const std::string& text : texts) writer.text(text);
}

bool decodeTexts(ByteReader& reader, std::vector<std::string>& texts) {
  std::uint32_t count = 0;
  if (!reader.u32(count) || count > std::uint32_t(menuItemLimit)) return false;
  texts.resize(count);
  for (std::string& text : texts)
    if (!reader.text(text)) return false;
  return true;
}

}  // namespace

bool describeHandler(link_abi::LinkHandler* handler, ModuleDescription& description,
                     std::string& error, OperationRecord* record) {
  ReferenceHostServices services;
  enterOperation(record, "LinkHandler::Initialize");
  // Must come before the loop over services.registrations(): this call is what hands the module
  // the services to register with.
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
    // The registered bitmap is only read, not released here as the port bitmaps are. A status
    // whose icon cannot be read is still listed, without one.
    if (readBitmap(registration.bitmap, icon)) status.icon = std::move(icon);
    description.statuses.push_back(std::move(status));
  }
  enterOperation(record, "LinkHandler::GetHandlerMenuCount");
  // The module's count is forced into 0 to 64: -1 asks for no texts, 500 for the first 64.
  const std::int32_t handlerItems =
      std::clamp(handler->GetHandlerMenuCount(nullptr), 0, menuItemLimit);
  enterOperation(record, "LinkHandler::GetHandlerMenuText");
  for (std::int32_t i = 0; i < handlerItems; ++i)
    description.handlerMenu.push_back(
        askText([&](char* text) { handler->GetHandlerMenuText(nullptr, i, text); }));
  enterOperation(record, "LinkHandler::CreateLink");
  link_abi::AudioLink* link = handler->CreateLink();
  if (link == nullptr) {
    error = "the module created no link";
    return false;
  }
  enterOperation(record, "LinkHandler::GetLinkMenuCount");
  const std::int32_t linkItems =
      std::clamp(handler->GetLinkMenuCount(link), 0, menuItemLimit);
  enterOperation(record, "LinkHandler::GetLinkMenuText");
  for (std::int32_t i = 0; i < linkItems; ++i)
    description.linkMenu.push_back(
        askText([&](char* text) { handler->GetLinkMenuText(link, i, text); }));
  return true;
}

void encodeDescription(const ModuleDescription& description, ByteWriter& writer) {
  writer.text(description.typeName);
  // The flag keeps a null version apart from an empty one. The text is written in both cases, so
  // the layout stays the same and the reader can take it unconditionally.
  writer.u32(description.versionText ? 1 : 0);
  writer.text(description.versionText.value_or(""));
  writer.u32(description.colour);
  encodeBitmap(description.inputPort, writer);
  encodeBitmap(description.outputPort, writer);
  writer.u32(static_cast<std::uint32_t>(description.statuses.size()));
  for (const StatusDescription& status : description.statuses) {
    writer.i32(status.id);
    writer.text(status.text);
    encodeBitmap(status.icon, writer);
  }
  encodeTexts(description.handlerMenu, writer);
  encodeTexts(description.linkMenu, writer);
}

bool decodeDescription(ByteReader& reader, ModuleDescription& description) {
  std::uint32_t hasVersion = 0;
  std::string version;
  if (!reader.text(description.typeName) || !reader.u32(hasVersion) ||
      !reader.text(version) || !reader.u32(description.colour))
    return false;
  if (hasVersion != 0) description.versionText = version;
  if (!decodeBitmap(reader, description.inputPort) ||
      !decodeBitmap(reader, description.outputPort))
    return false;
  std::uint32_t statusCount = 0;
  if (!reader.u32(statusCount) || statusCount > std::uint32_t(menuItemLimit))
    return false;
  description.statuses.resize(statusCount);
  for (StatusDescription& status : description.statuses)
    if (!reader.i32(status.id) || !reader.text(status.text) ||
        !decodeBitmap(reader, status.icon))
      return false;
  // Bytes left over after the last menu text are a failure too. A false result can leave the
  // description partly filled.
  return decodeTexts(reader, description.handlerMenu) &&
         decodeTexts(reader, description.linkMenu) && reader.atEnd();
}
