/*
 * Renders one ModuleDescription, with the DLL's version resource if there is one, as text for a
 * terminal or as a JSON document. Both forms walk the same fields and differ in how they show what
 * is absent: the text prints a note such as "(none)", the JSON a null. The text grows in a single
 * string that append and drawBitmap add to, while the JSON is built as a tree of JsonValue and
 * turned into a string at the end. Bitmap pixels are read as 0xRRGGBB, but the module's colour is
 * a COLORREF with its bytes the other way round, so the two must not be mixed.
 */
#include "host/bridge/description_output.h"

#include <cstdarg>
#include <cstdio>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "host/system/json.h"
#include "host/system/printable_text.h"

namespace {

// printf's formatting, appended to `text`.
__attribute__((format(printf, 2, 3))) void append(std::string& text, const char* format,
                                                  ...) {
  // Most lines fit the buffer on the stack. vsnprintf returns the full length even when it cuts
  // the text, so 511 characters are appended directly, while 512 leave no room for the terminator
  // and take the second pass.
  va_list arguments;
  va_start(arguments, format);
  char line[512];
  const int length = std::vsnprintf(line, sizeof line, format, arguments);
  va_end(arguments);
  // A formatting error appends nothing.
  if (length < 0) return;
  if (std::size_t(length) < sizeof line) {
    text.append(line, std::size_t(length));
    return;
  }
  std::string longer(std::size_t(length) + 1, '\0');
  // The first vsnprintf used up the argument list, so it has to be started afresh for the second.
  va_start(arguments, format);
  std::vsnprintf(longer.data(), longer.size(), format, arguments);
  va_end(arguments);
  text.append(longer, 0, std::size_t(length));
}

// Raised when a key of the JSON description goes or changes its meaning,
// not when one is added.
constexpr int descriptionSchemaVersion = 1;

// Where the DLL runs: linkhost hosts it in the Windows helper, linkhost.exe
// loads it itself.
#ifdef _WIN32
constexpr char windowsHosting[] = "Windows DLL";
#else
constexpr char windowsHosting[] = "Windows DLL, hosted under Wine";
#endif

// These three take 0xRRGGBB: for 0xFF8000 they give 255, 128 and 0. A COLORREF must be turned
// round first.
unsigned red(std::uint32_t rgb) { return (rgb >> 16) & 0xFF; }
unsigned green(std::uint32_t rgb) { return (rgb >> 8) & 0xFF; }
unsigned blue(std::uint32_t rgb) { return rgb & 0xFF; }

// One character pair per pixel, so the picture keeps its proportions.
void drawBitmap(const char* title, const std::optional<BitmapImage>& image, bool colour,
                std::string& out) {
  if (!image) {
    append(out, "  %s: (no bitmap)\n", title);
    return;
  }
  append(out, "  %s: %d x %d\n", title, image->width, image->height);
  // Filled only when drawing with letters; the colour branch below leaves the loop body before it
  // gets here.
  std::map<std::uint32_t, char> legend;
  for (std::int32_t y = 0; y < image->height; ++y) {
    append(out, "    ");
    for (std::int32_t x = 0; x < image->width; ++x) {
      // Pixels lie row by row from the top: in a bitmap 16 wide, x 3 of row 2 is pixel 35.
      const std::uint32_t rgb = image->pixels[std::size_t(y * image->width + x)];
      if (colour) {
        // Sets the background colour and prints two blanks in it, which make one pixel.
        append(out, "\x1b[48;2;%u;%u;%um  ", red(rgb), green(rgb), blue(rgb));
        continue;
      }
      auto found = legend.find(rgb);
      if (found == legend.end()) {
        // The size before the insertion numbers the new colour: 0 to 25 become a to z, 26 to 51
        // become A to Z, and from 52 on they all share the question mark.
        const std::size_t index = legend.size();
        const char key = index < 26   ? static_cast<char>('a' + index)
                         : index < 52 ? static_cast<char>('A' + index - 26)
                                      : '?';
        found = legend.emplace(rgb, key).first;
      }
      append(out, "%c%c", found->second, found->second);
    }
    // The reset comes before the line break, so that the last pixel's background does not run on
    // into the next line.
    append(out, colour ? "\x1b[0m\n" : "\n");
  }
  if (!colour) {
    // The legend is keyed by colour and is turned round here to be listed by letter. emplace keeps
    // the first entry for a key, so the question mark is listed once, however many colours share
    // it.
    std::map<char, std::uint32_t> byKey;  // in the order the colours appear
    for (const auto& [rgb, key] : legend) byKey.emplace(key, rgb);
    append(out, "    legend:");
    for (const auto& [key, rgb] : byKey)
      append(out, " %c=#%06X", key, static_cast<unsigned>(rgb));
    append(out, "\n");
  }
}

// A bitmap's rows, the top one first, each on a line of its own.
JsonValue bitmapJson(const std::optional<BitmapImage>& image) {
  if (!image) return nullptr;
  JsonValue rows = JsonValue::array(JsonValue::Layout::linePerItem);
  for (std::int32_t y = 0; y < image->height; ++y) {
    JsonValue row = JsonValue::array();
    for (std::int32_t x = 0; x < image->width; ++x) {
      // Room for the hash sign, six hex digits and the terminator: 0xFF8000 becomes "#FF8000".
      char pixel[8];
      std::snprintf(
          pixel, sizeof pixel, "#%06X",
          static_cast<unsigned>(image->pixels[std::size_t(y * image->width + x)]));
      row.push(pixel);
    }
    rows.push(std::move(row));
  }
  // The rows are moved in, not copied, so the variable is not to be used after this.
  return JsonValue::object({{"width_px", image->width},
                            {"height_px", image->height},
                            {"rows", std::move(rows)}});
}

JsonValue versionResourceJson(const std::optional<VersionResource>& resource) {
  if (!resource) return nullptr;
  JsonValue strings = JsonValue::object();
  // Added in the order of resource->texts, which the document is meant to keep.
  for (const auto& [name, text] : resource->texts) strings.add(name, text);
  return JsonValue::object({{"file_version", resource->fileVersion},
                            {"product_version", resource->productVersion},
                            {"strings", std::move(strings)}});
}

JsonValue textsJson(const std::vector<std::string>& texts) {
  JsonValue array = JsonValue::array();
  for (const std::string& text : texts) array.push(text);
  return array;
}

}  // namespace

std::string descriptionText(const ModuleDescription& description,
                            const std::optional<VersionResource>& resource,
                            const std::string& module, bool windows, bool colour) {
  std::string out;
  // Red and blue change places so that red(), green() and blue() can be used: the COLORREF
  // 0x00FF8000 becomes 0x0080FF, that is red 0, green 128, blue 255.
  const std::uint32_t colorref = description.colour;
  // A COLORREF keeps red in its low byte.
  const std::uint32_t rgb =
      ((colorref & 0xFF) << 16) | (colorref & 0xFF00) | ((colorref >> 16) & 0xFF);
  append(out, "module:   %s (%s)\n", terminalText(module).c_str(),
         windows ? windowsHosting : "native");
  append(out, "type:     %s\n", terminalText(description.typeName).c_str());
  // The string terminalText returns is a temporary that lasts until append has returned. Taking
  // its c_str() into a variable first would leave a dangling pointer.
  append(out, "version:  %s\n",
         description.versionText ? terminalText(*description.versionText).c_str()
                                 : "(none)");
  if (!resource) {
    out += "version resource: (none)\n";
  } else {
    out += "version resource: file " + resource->fileVersion + ", product " +
           resource->productVersion + "\n";
    for (const auto& [name, text] : resource->texts)
      out += "  " + terminalText(name) + ": " + terminalText(text) + "\n";
  }
  // Prints the COLORREF as the module gave it, beside the components taken from the converted
  // value. The line is left open for the colour sample.
  append(out, "colour:   0x%08X (red %u, green %u, blue %u)", colorref, red(rgb),
         green(rgb), blue(rgb));
  if (colour)
    append(out, " \x1b[48;2;%u;%u;%um      \x1b[0m", red(rgb), green(rgb), blue(rgb));
  // The leading line break ends the colour line, whether or not a sample was drawn on it.
  append(out, "\nports:\n");
  drawBitmap("input", description.inputPort, colour, out);
  drawBitmap("output", description.outputPort, colour, out);
  append(out, "statuses:\n");
  for (const StatusDescription& status : description.statuses) {
    append(out, "  id %d: %s\n", status.id, terminalText(status.text).c_str());
    drawBitmap("icon", status.icon, colour, out);
  }
  append(out, "handler menu:\n");
  // Menu entries are numbered from 0, by their place in the vector.
  for (std::size_t i = 0; i < description.handlerMenu.size(); ++i)
    out +=
        "  " + std::to_string(i) + ". " + terminalText(description.handlerMenu[i]) + "\n";
  append(out, "link menu:\n");
  for (std::size_t i = 0; i < description.linkMenu.size(); ++i)
    out += "  " + std::to_string(i) + ". " + terminalText(description.linkMenu[i]) + "\n";
  return out;
}

std::string descriptionJson(const ModuleDescription& description,
                            const std::optional<VersionResource>& resource,
                            const std::string& module, bool windows) {
  // Taken apart directly here, without the conversion descriptionText makes: red is the low byte,
  // so 0x00FF8000 gives red 0, green 128, blue 255.
  const std::uint32_t colorref = description.colour;
  JsonValue statuses = JsonValue::array(JsonValue::Layout::linePerItem);
  for (const StatusDescription& status : description.statuses)
    statuses.push(JsonValue::object(
        {{"id", status.id}, {"text", status.text}, {"icon", bitmapJson(status.icon)}}));
  // Renaming or removing a key here, or changing what it means, calls for a higher
  // descriptionSchemaVersion. Both branches of the version are written as JsonValue because a
  // conditional needs one common type; a missing version text thus stays distinct from an empty
  // one.
  const JsonValue document = JsonValue::object(
      {{"schema_version", descriptionSchemaVersion},
       {"module", module},
       {"kind", windows ? "windows" : "native"},
       {"type", description.typeName},
       {"version",
        description.versionText ? JsonValue(*description.versionText) : JsonValue()},
       {"version_resource", versionResourceJson(resource)},
       {"colour", JsonValue::object({{"colorref", colorref},
                                     {"red", colorref & 0xFF},
                                     {"green", (colorref >> 8) & 0xFF},
                                     {"blue", (colorref >> 16) & 0xFF}})},
       {"input_port", bitmapJson(description.inputPort)},
       {"output_port", bitmapJson(description.outputPort)},
       {"statuses", std::move(statuses)},
       {"handler_menu", textsJson(description.handlerMenu)},
       {"link_menu", textsJson(description.linkMenu)}},
      JsonValue::Layout::linePerItem);
  return document.documentText();
}
