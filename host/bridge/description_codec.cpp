/*
 * Turns a ModuleDescription into a flat run of bytes and back, so that the process that loaded a
 * module can hand its description to linkhost. The bytes carry no field names or tags: encoder and
 * decoder must go through the same fields in the same order, and a change to one side needs the
 * same change on the other. The decoder checks counts and bitmap sides before it makes room for
 * them, and gives up at the first field that does not fit.
 */
#include "host/bridge/description_codec.h"

namespace {

// Bitmaps larger than this are not carried across the bridge.
constexpr std::int32_t bitmapSideLimit = 1024;

void encodeBitmap(const std::optional<BitmapImage>& image, ByteWriter& writer) {
  if (!image) {
    writer.u32(0);
    return;
  }
  // No pixel count is sent, as the reader works it out as width times height: pixels must hold
  // exactly that many, or the fields after it shift.
  writer.u32(1);
  writer.i32(image->width);
  writer.i32(image->height);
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
  // Checked before the resize, since a negative side would become a huge size_t; the largest
  // bitmap let through is 1024 x 1024 pixels, 4 MiB.
  if (decoded.width <= 0 || decoded.height <= 0 || decoded.width > bitmapSideLimit ||
      decoded.height > bitmapSideLimit)
    return false;
  decoded.pixels.resize(std::size_t(decoded.width) * std::size_t(decoded.height));
  if (!reader.take(decoded.pixels.data(), decoded.pixels.size() * sizeof(std::uint32_t)))
    return false;
  image = std::move(decoded);
  return true;
}

void encodeTexts(const std::vector<std::string>& texts, ByteWriter& writer) {
  writer.u32(static_cast<std::uint32_t>(texts.size()));
  for (const std::string& text : texts) writer.text(text);
}

bool decodeTexts(ByteReader& reader, std::vector<std::string>& texts) {
  std::uint32_t count = 0;
  if (!reader.u32(count) || count > std::uint32_t(describedItemLimit)) return false;
  texts.resize(count);
  for (std::string& text : texts)
    if (!reader.text(text)) return false;
  return true;
}

}  // namespace

void encodeDescription(const ModuleDescription& description, ByteWriter& writer) {
  writer.text(description.typeName);
  // The flag tells a missing version from an empty one; the text follows either way, so the reader
  // takes the same fields in both cases.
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

// After false, the description may be half filled. versionText is not touched when none was sent,
// so pass in a fresh description.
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
  if (!reader.u32(statusCount) || statusCount > std::uint32_t(describedItemLimit))
    return false;
  description.statuses.resize(statusCount);
  for (StatusDescription& status : description.statuses)
    if (!reader.i32(status.id) || !reader.text(status.text) ||
        !decodeBitmap(reader, status.icon))
      return false;
  // Bytes left over after the last menu are a failure too.
  return decodeTexts(reader, description.handlerMenu) &&
         decodeTexts(reader, description.linkMenu) && reader.atEnd();
}
