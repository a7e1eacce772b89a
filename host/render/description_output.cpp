/*
 * Renders a module's description in two forms, text for a terminal and JSON for a program.
 * printDescription writes to the stream piece by piece, with drawBitmap showing pictures as
 * coloured cells or as letters with a legend; printDescriptionJson builds the whole document in a
 * string, through bitmapJson and textsJson, and writes it once. Pixels are handled as 0xRRGGBB
 * while the module's own colour arrives as a COLORREF, red lowest, so both printers have to take
 * it apart in the reverse order. The module's texts pass through terminalText or jsonString before
 * they are output.
 */
#include "host/render/description_output.h"

#include <map>

#include "host/system/json.h"
#include "host/system/printable_text.h"

namespace {

// These three take 0xRRGGBB, the order of the bitmaps' pixels; a COLORREF has to be swapped before
// it is passed to them.
unsigned red(std::uint32_t rgb) { return (rgb >> 16) & 0xFF; }
unsigned green(std::uint32_t rgb) { return (rgb >> 8) & 0xFF; }
unsigned blue(std::uint32_t rgb) { return rgb & 0xFF; }

// One character pair per pixel, so the picture keeps its proportions.
void drawBitmap(const char* title, const std::optional<BitmapImage>& image, bool colour,
                FILE* out) {
  if (!image) {
    std::fprintf(out, "  %s: (no bitmap)\n", title);
    return;
  }
  std::fprintf(out, "  %s: %d x %d\n", title, image->width, image->height);
  std::map<std::uint32_t, char> legend;
  for (std::int32_t y = 0; y < image->height; ++y) {
    std::fprintf(out, "    ");
    for (std::int32_t x = 0; x < image->width; ++x) {
      // Rows lie one after another without padding: pixel (2, 1) of a picture 16 wide is element 1
      // * 16 + 2 = 18.
      const std::uint32_t rgb = image->pixels[std::size_t(y * image->width + x)];
      if (colour) {
        // A 24-bit background colour and two spaces: the cell shows the colour itself, so this
        // branch needs no legend.
        std::fprintf(out, "\x1b[48;2;%u;%u;%um  ", red(rgb), green(rgb), blue(rgb));
        continue;
      }
      auto found = legend.find(rgb);
      if (found == legend.end()) {
        // Keys are given out in the order colours are first met: the first is 'a', the 27th (index
        // 26) 'A', the 52nd 'Z'; from the 53rd on they share '?'.
        const std::size_t index = legend.size();
        const char key = index < 26   ? static_cast<char>('a' + index)
                         : index < 52 ? static_cast<char>('A' + index - 26)
                                      : '?';
        found = legend.emplace(rgb, key).first;
      }
      std::fprintf(out, "%c%c", found->second, found->second);
    }
    // The reset ends every row, or the last pixel's background would run on into what is printed
    // next.
    std::fprintf(out, colour ? "\x1b[0m\n" : "\n");
  }
  if (!colour) {
    std::map<char, std::uint32_t> byKey;  // in the order the colours appear
    for (const auto& [rgb, key] : legend) byKey.emplace(key, rgb);
    std::fprintf(out, "    legend:");
    for (const auto& [key, rgb] : byKey)
      std::fprintf(out, " %c=#%06X", key, static_cast<unsigned>(rgb));
    std::fprintf(out, "\n");
  }
}

// `indent` is that of the line the value stands on: rows go two spaces further in and the closing
// bracket at the indent itself, so the same code serves the ports and the more deeply nested
// icons. A missing picture becomes null.
std::string bitmapJson(const std::optional<BitmapImage>& image, const char* indent) {
  if (!image) return "null";
  std::string json = "{\"width\": " + std::to_string(image->width) +
                     ", \"height\": " + std::to_string(image->height) + ", \"rows\": [";
  for (std::int32_t y = 0; y < image->height; ++y) {
    json += y == 0 ? "\n" : ",\n";
    json += indent;
    json += "  [";
    for (std::int32_t x = 0; x < image->width; ++x) {
      // Room even for a value of eight hex digits: comma, space, two quotes, '#' and digits make
      // 13 characters, 14 with the terminator.
      char pixel[16];
      std::snprintf(
          pixel, sizeof pixel, "%s\"#%06X\"", x == 0 ? "" : ", ",
          static_cast<unsigned>(image->pixels[std::size_t(y * image->width + x)]));
      json += pixel;
    }
    json += "]";
  }
  return json + "\n" + indent + "]}";
}

std::string textsJson(const std::vector<std::string>& texts) {
  std::string json = "[";
  for (std::size_t i = 0; i < texts.size(); ++i)
    json += (i == 0 ? "" : ", ") + jsonString(texts[i]);
  return json + "]";
}

}  // namespace

void printDescription(const ModuleDescription& description, const std::string& module,
                      bool windows, bool colour, FILE* out) {
  // For example 0x000080FF becomes 0xFF8000: red 255 moves up from the low byte, green 128 stays
  // in the middle, blue 0 moves down.
  const std::uint32_t colorref = description.colour;
  // A COLORREF keeps red in its low byte.
  const std::uint32_t rgb =
      ((colorref & 0xFF) << 16) | (colorref & 0xFF00) | ((colorref >> 16) & 0xFF);
  std::fprintf(out, "module:   %s (%s)\n", terminalText(module).c_str(),
               windows ? "Windows DLL, hosted under Wine" : "native");
  std::fprintf(out, "type:     %s\n", terminalText(description.typeName).c_str());
  std::fprintf(out, "version:  %s\n",
               description.versionText ? terminalText(*description.versionText).c_str()
                                       : "(none)");
  std::fprintf(out, "colour:   0x%08X (red %u, green %u, blue %u)", colorref, red(rgb),
               green(rgb), blue(rgb));
  if (colour)
    std::fprintf(out, " \x1b[48;2;%u;%u;%um      \x1b[0m", red(rgb), green(rgb),
                 blue(rgb));
  std::fprintf(out, "\nports:\n");
  drawBitmap("input", description.inputPort, colour, out);
  drawBitmap("output", description.outputPort, colour, out);
  std::fprintf(out, "statuses:\n");
  for (const StatusDescription& status : description.statuses) {
    std::fprintf(out, "  id %d: %s\n", status.id, terminalText(status.text).c_str());
    drawBitmap("icon", status.icon, colour, out);
  }
  std::fprintf(out, "handler menu:\n");
  for (std::size_t i = 0; i < description.handlerMenu.size(); ++i)
    std::fprintf(out, "  %zu. %s\n", i, terminalText(description.handlerMenu[i]).c_str());
  std::fprintf(out, "link menu:\n");
  for (std::size_t i = 0; i < description.linkMenu.size(); ++i)
    std::fprintf(out, "  %zu. %s\n", i, terminalText(description.linkMenu[i]).c_str());
}

void printDescriptionJson(const ModuleDescription& description, const std::string& module,
                          bool windows, FILE* out) {
  const std::uint32_t colorref = description.colour;
  std::string json = "{\n";
  json += "  \"module\": " + jsonString(module) + ",\n";
  json += std::string("  \"kind\": \"") + (windows ? "windows" : "native") + "\",\n";
  json += "  \"type\": " + jsonString(description.typeName) + ",\n";
  // null tells a module that has no version text from one whose text is empty.
  json += "  \"version\": " +
          (description.versionText ? jsonString(*description.versionText) : "null") +
          ",\n";
  // Taken straight from the COLORREF, without the swap printDescription makes, so red is the
  // unshifted byte and blue the one shifted by 16.
  json += "  \"colour\": {\"colorref\": " + std::to_string(colorref) +
          ", \"red\": " + std::to_string(colorref & 0xFF) +
          ", \"green\": " + std::to_string((colorref >> 8) & 0xFF) +
          ", \"blue\": " + std::to_string((colorref >> 16) & 0xFF) + "},\n";
  json += "  \"inputPort\": " + bitmapJson(description.inputPort, "  ") + ",\n";
  json += "  \"outputPort\": " + bitmapJson(description.outputPort, "  ") + ",\n";
  json += "  \"statuses\": [";
  for (std::size_t i = 0; i < description.statuses.size(); ++i) {
    const StatusDescription& status = description.statuses[i];
    json += i == 0 ? "\n" : ",\n";
    json += "    {\"id\": " + std::to_string(status.id) +
            ", \"text\": " + jsonString(status.text) +
            ", \"icon\": " + bitmapJson(status.icon, "    ") + "}";
  }
  json += description.statuses.empty() ? "],\n" : "\n  ],\n";
  json += "  \"handlerMenu\": " + textsJson(description.handlerMenu) + ",\n";
  json += "  \"linkMenu\": " + textsJson(description.linkMenu) + "\n}\n";
  std::fputs(json.c_str(), out);
}
