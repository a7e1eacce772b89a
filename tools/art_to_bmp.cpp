// art_to_bmp: build-time tool for the module's bitmap resources.
//
// The bitmaps are kept as readable text sources (resources/*.txt) and turned
// into 16-colour, 4 bits per pixel device-independent bitmaps by this tool.
//
//   art_to_bmp SOURCE.txt OUT.bmp
//       Convert one art source into a BMP file.
//   art_to_bmp --check SOURCE.txt FILE.bmp
//       Fail unless FILE.bmp is byte-for-byte what SOURCE.txt produces.
//   art_to_bmp --embed OUT.cpp ID=FILE.bmp [ID=FILE.bmp...]
//       Write a C++ source holding copies of the BMP files (moduleBitmaps[]).
//   art_to_bmp --png OUT.png SCALE FILE.bmp [FILE.bmp...]
//       Write a preview PNG of the bitmaps side by side, scaled up.
//
// Art source format (see resources/input_port.txt for an example):
//
//   # comment lines and blank lines are allowed before "pixels:"
//   palette: . = 41 189 148     # one line per colour: char = red green blue
//   palette: # = 255 255 255
//   pixels:
//   ..##..
//   .#..#.
//
// Every line after "pixels:" is one row of the image, top row first, one
// character per pixel; all rows have the same width. Trailing blank lines are
// ignored. At most 16 palette entries; the BMP palette follows legend order.
//
// Exit status: 0 on success, 1 on bad input or a failed check, 2 on bad usage.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

// Files are written by WriteFile, which checks every write.
#define STBI_WRITE_NO_STDIO
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb_image_write.h>

namespace {

const int kMaxColours = 16;
const int kMaxDimension = 256;
const int kFileHeaderSize = 14;
const int kInfoHeaderSize = 40;
const int kPaletteSize = kMaxColours * 4;

// Thrown for any input or output problem; main() prints it as one line.
struct Failure {
  std::string message;
};

[[noreturn]] void Fail(const std::string& message) { throw Failure{message}; }

struct Rgb {
  std::uint8_t red = 0;
  std::uint8_t green = 0;
  std::uint8_t blue = 0;
};

// A decoded image: palette plus one palette index per pixel, top row first.
struct Image {
  int width = 0;
  int height = 0;
  std::vector<Rgb> palette;
  std::vector<std::uint8_t> pixels;
};

using Bytes = std::vector<std::uint8_t>;

Bytes ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) Fail("cannot read '" + path + "'");
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFile(const std::string& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (out) {
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
  }
  if (out) out.close();
  if (!out) Fail("cannot write '" + path + "'");
}

// ---------------------------------------------------------------------------
// Art source parsing

std::string TrimRight(const std::string& s) {
  std::size_t end = s.size();
  while (end > 0 && (s[end - 1] == ' ' || s[end - 1] == '\t' || s[end - 1] == '\r')) {
    --end;
  }
  return s.substr(0, end);
}

std::size_t SkipSpaces(const std::string& s, std::size_t pos) {
  while (pos < s.size() && (s[pos] == ' ' || s[pos] == '\t')) ++pos;
  return pos;
}

bool StartsWith(const std::string& s, const std::string& prefix) {
  return s.compare(0, prefix.size(), prefix) == 0;
}

std::string Quote(char c) {
  if (c >= 0x21 && c <= 0x7e) return std::string("'") + c + "'";
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%02x", static_cast<unsigned char>(c));
  return buf;
}

// Parses "C = R G B [# comment]" (the part after "palette:").
std::pair<char, Rgb> ParsePaletteEntry(const std::string& text,
                                       const std::string& where) {
  std::size_t pos = SkipSpaces(text, 0);
  if (pos >= text.size()) Fail(where + "palette entry without a character");
  const char c = text[pos++];
  if (c < 0x21 || c > 0x7e) {
    Fail(where + "palette character must be printable and not a space, got " + Quote(c));
  }
  pos = SkipSpaces(text, pos);
  if (pos >= text.size() || text[pos] != '=') {
    Fail(where + "expected '=' after palette character " + Quote(c));
  }
  ++pos;
  int values[3];
  for (int& value : values) {
    pos = SkipSpaces(text, pos);
    std::size_t digits = pos;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
    if (digits == pos || digits - pos > 3) {
      Fail(where + "palette entry " + Quote(c) +
           " needs three numbers 0..255 (red green blue)");
    }
    value = std::atoi(text.substr(pos, digits - pos).c_str());
    if (value > 255) {
      Fail(where + "colour value " + std::to_string(value) + " of " + Quote(c) +
           " is out of range 0..255");
    }
    pos = digits;
  }
  pos = SkipSpaces(text, pos);
  if (pos < text.size() && text[pos] != '#') {
    Fail(where + "unexpected text after colour of " + Quote(c));
  }
  Rgb rgb;
  rgb.red = static_cast<std::uint8_t>(values[0]);
  rgb.green = static_cast<std::uint8_t>(values[1]);
  rgb.blue = static_cast<std::uint8_t>(values[2]);
  return {c, rgb};
}

Image ParseArt(const std::string& path) {
  const Bytes raw = ReadFile(path);
  std::istringstream in(std::string(raw.begin(), raw.end()));
  Image image;
  std::map<char, std::uint8_t> index_of;
  bool in_pixels = false;
  int pending_blank_line = 0;  // line number of a blank line inside the pixels
  std::string line;
  int line_number = 0;
  while (std::getline(in, line)) {
    ++line_number;
    line = TrimRight(line);
    const std::string where = path + ":" + std::to_string(line_number) + ": ";
    if (!in_pixels) {
      const std::size_t start = SkipSpaces(line, 0);
      if (start == line.size() || line[start] == '#') continue;
      const std::string body = line.substr(start);
      if (StartsWith(body, "palette:")) {
        const auto entry = ParsePaletteEntry(body.substr(8), where);
        if (index_of.count(entry.first)) {
          Fail(where + "palette character " + Quote(entry.first) + " is defined twice");
        }
        if (static_cast<int>(image.palette.size()) == kMaxColours) {
          Fail(where + "more than " + std::to_string(kMaxColours) + " palette colours");
        }
        index_of[entry.first] = static_cast<std::uint8_t>(image.palette.size());
        image.palette.push_back(entry.second);
      } else if (body == "pixels:") {
        if (image.palette.empty()) Fail(where + "'pixels:' before any 'palette:' line");
        in_pixels = true;
      } else {
        Fail(where + "expected a 'palette:' or 'pixels:' line");
      }
      continue;
    }
    if (line.empty()) {
      if (pending_blank_line == 0) pending_blank_line = line_number;
      continue;
    }
    if (pending_blank_line != 0) {
      Fail(path + ":" + std::to_string(pending_blank_line) +
           ": blank line inside the pixel rows");
    }
    const int width = static_cast<int>(line.size());
    if (image.height == 0) {
      image.width = width;
    } else if (width != image.width) {
      Fail(where + "row is " + std::to_string(width) + " pixels wide, expected " +
           std::to_string(image.width) + " like the first row");
    }
    if (width > kMaxDimension || image.height == kMaxDimension) {
      Fail(where + "image larger than " + std::to_string(kMaxDimension) + " pixels");
    }
    for (int x = 0; x < width; ++x) {
      const auto found = index_of.find(line[x]);
      if (found == index_of.end()) {
        Fail(where + "unknown pixel character " + Quote(line[x]) + " in column " +
             std::to_string(x + 1));
      }
      image.pixels.push_back(found->second);
    }
    ++image.height;
  }
  if (!in_pixels) Fail(path + ": no 'pixels:' line");
  if (image.height == 0) Fail(path + ": no pixel rows after 'pixels:'");
  return image;
}

// ---------------------------------------------------------------------------
// BMP writing and reading

void Put16(Bytes& out, unsigned value) {
  out.push_back(static_cast<std::uint8_t>(value & 0xff));
  out.push_back(static_cast<std::uint8_t>((value >> 8) & 0xff));
}

void Put32(Bytes& out, std::uint32_t value) {
  Put16(out, value & 0xffff);
  Put16(out, value >> 16);
}

int RowStride(int width) { return ((width * 4 + 31) / 32) * 4; }

Bytes EncodeBmp(const Image& image) {
  const std::uint32_t stride = static_cast<std::uint32_t>(RowStride(image.width));
  const std::uint32_t data_size = stride * static_cast<std::uint32_t>(image.height);
  const std::uint32_t data_offset = kFileHeaderSize + kInfoHeaderSize + kPaletteSize;
  Bytes out;
  // BITMAPFILEHEADER
  out.push_back('B');
  out.push_back('M');
  Put32(out, data_offset + data_size);  // bfSize
  Put16(out, 0);                        // bfReserved1
  Put16(out, 0);                        // bfReserved2
  Put32(out, data_offset);              // bfOffBits
  // BITMAPINFOHEADER
  Put32(out, kInfoHeaderSize);                           // biSize
  Put32(out, static_cast<std::uint32_t>(image.width));   // biWidth
  Put32(out, static_cast<std::uint32_t>(image.height));  // biHeight (bottom-up)
  Put16(out, 1);                                         // biPlanes
  Put16(out, 4);                                         // biBitCount
  Put32(out, 0);                                         // biCompression = BI_RGB
  Put32(out, data_size);                                 // biSizeImage
  Put32(out, 0);                                         // biXPelsPerMeter
  Put32(out, 0);                                         // biYPelsPerMeter
  Put32(out, kMaxColours);                               // biClrUsed
  Put32(out, 0);                                         // biClrImportant
  // RGBQUAD palette, always 16 entries, unused ones zero.
  for (int i = 0; i < kMaxColours; ++i) {
    Rgb c;
    if (i < static_cast<int>(image.palette.size())) c = image.palette[i];
    out.push_back(c.blue);
    out.push_back(c.green);
    out.push_back(c.red);
    out.push_back(0);
  }
  // Pixel rows, bottom row first, two pixels per byte (high nibble first).
  for (int y = image.height - 1; y >= 0; --y) {
    Bytes row(stride, 0);
    for (int x = 0; x < image.width; ++x) {
      const std::uint8_t index =
          image.pixels[static_cast<std::size_t>(y) * image.width + x];
      row[x / 2] |= static_cast<std::uint8_t>(x % 2 == 0 ? index << 4 : index);
    }
    out.insert(out.end(), row.begin(), row.end());
  }
  return out;
}

std::uint32_t Get32(const Bytes& in, std::size_t pos) {
  return static_cast<std::uint32_t>(in[pos]) |
         static_cast<std::uint32_t>(in[pos + 1]) << 8 |
         static_cast<std::uint32_t>(in[pos + 2]) << 16 |
         static_cast<std::uint32_t>(in[pos + 3]) << 24;
}

unsigned Get16(const Bytes& in, std::size_t pos) {
  return static_cast<unsigned>(in[pos]) | static_cast<unsigned>(in[pos + 1]) << 8;
}

// Reads a 4 bits per pixel BI_RGB bitmap (the kind this tool writes).
Image DecodeBmp(const Bytes& in, const std::string& path) {
  const std::string where = path + ": ";
  if (in.size() < kFileHeaderSize + kInfoHeaderSize || in[0] != 'B' || in[1] != 'M') {
    Fail(where + "not a BMP file");
  }
  const std::uint32_t data_offset = Get32(in, 10);
  const std::uint32_t header_size = Get32(in, 14);
  const std::int32_t width = static_cast<std::int32_t>(Get32(in, 18));
  const std::int32_t signed_height = static_cast<std::int32_t>(Get32(in, 22));
  if (header_size < kInfoHeaderSize || Get16(in, 26) != 1 || Get16(in, 28) != 4 ||
      Get32(in, 30) != 0) {
    Fail(where + "only uncompressed 4 bits per pixel bitmaps are supported");
  }
  if (width <= 0 || width > kMaxDimension || signed_height == 0 ||
      signed_height > kMaxDimension || signed_height < -kMaxDimension) {
    Fail(where + "unsupported bitmap size");
  }
  const bool bottom_up = signed_height > 0;
  const int height = bottom_up ? signed_height : -signed_height;
  std::uint32_t colours = Get32(in, 46);
  if (colours == 0) colours = kMaxColours;
  if (colours > static_cast<std::uint32_t>(kMaxColours))
    Fail(where + "palette too large");
  const std::size_t palette_offset = kFileHeaderSize + header_size;
  const std::size_t stride = static_cast<std::size_t>(RowStride(width));
  if (palette_offset + colours * 4 > in.size() || data_offset > in.size() ||
      in.size() - data_offset < stride * static_cast<std::size_t>(height)) {
    Fail(where + "file is truncated");
  }
  Image image;
  image.width = width;
  image.height = height;
  for (std::uint32_t i = 0; i < colours; ++i) {
    Rgb c;
    c.blue = in[palette_offset + i * 4];
    c.green = in[palette_offset + i * 4 + 1];
    c.red = in[palette_offset + i * 4 + 2];
    image.palette.push_back(c);
  }
  for (int y = 0; y < height; ++y) {
    const int stored_row = bottom_up ? height - 1 - y : y;
    const std::size_t row = data_offset + static_cast<std::size_t>(stored_row) * stride;
    for (int x = 0; x < width; ++x) {
      const std::uint8_t byte = in[row + static_cast<std::size_t>(x / 2)];
      const std::uint8_t index = x % 2 == 0 ? byte >> 4 : byte & 0x0f;
      if (index >= colours) Fail(where + "pixel uses a colour outside the palette");
      image.pixels.push_back(index);
    }
  }
  return image;
}

// ---------------------------------------------------------------------------
// PNG writing, through stb_image_write

void AppendBytes(void* context, void* data, int size) {
  auto* out = static_cast<Bytes*>(context);
  const auto* begin = static_cast<const std::uint8_t*>(data);
  out->insert(out->end(), begin, begin + size);
}

// Lays the images out side by side on a grey background, each scaled up
// `scale` times, with a gap of two scaled pixels around and between them,
// as a truecolour PNG.
Bytes EncodePreviewPng(const std::vector<Image>& images, int scale) {
  const int margin = 2 * scale;
  int width = margin;
  int max_height = 0;
  for (const Image& image : images) {
    width += image.width * scale + margin;
    if (image.height > max_height) max_height = image.height;
  }
  const int height = max_height * scale + 2 * margin;

  const Rgb background{128, 128, 128};
  std::vector<Rgb> canvas(static_cast<std::size_t>(width) * height, background);
  int left = margin;
  for (const Image& image : images) {
    const int top = margin + (max_height - image.height) / 2 * scale;
    for (int y = 0; y < image.height * scale; ++y) {
      for (int x = 0; x < image.width * scale; ++x) {
        const std::uint8_t index =
            image.pixels[static_cast<std::size_t>(y / scale) * image.width + x / scale];
        canvas[static_cast<std::size_t>(top + y) * width + left + x] =
            image.palette[index];
      }
    }
    left += image.width * scale + margin;
  }

  Bytes rgb;
  rgb.reserve(canvas.size() * 3);
  for (const Rgb& c : canvas) rgb.insert(rgb.end(), {c.red, c.green, c.blue});
  Bytes png;
  if (stbi_write_png_to_func(&AppendBytes, &png, width, height, 3, rgb.data(),
                             width * 3) == 0) {
    Fail("cannot encode the preview PNG");
  }
  return png;
}

// ---------------------------------------------------------------------------
// Commands

int Convert(const std::string& source, const std::string& bmp) {
  WriteFile(bmp, EncodeBmp(ParseArt(source)));
  return 0;
}

int Check(const std::string& source, const std::string& bmp) {
  const Bytes expected = EncodeBmp(ParseArt(source));
  std::ifstream probe(bmp, std::ios::binary);
  if (!probe) Fail(bmp + " is missing; regenerate it from " + source);
  const Bytes actual = ReadFile(bmp);
  std::size_t diff = 0;
  while (diff < expected.size() && diff < actual.size() &&
         expected[diff] == actual[diff]) {
    ++diff;
  }
  if (diff == expected.size() && diff == actual.size()) return 0;
  std::fprintf(stderr,
               "art_to_bmp: %s differs from what %s produces (first difference at byte "
               "%zu; %zu bytes expected, %zu found); rebuild the 'bitmaps' target\n",
               bmp.c_str(), source.c_str(), diff, expected.size(), actual.size());
  return 1;
}

int Embed(const std::string& out_path, const std::vector<std::string>& arguments) {
  std::string text =
      "// Generated by art_to_bmp --embed from the module's BMP files; do not edit.\n"
      "#include \"platform/embedded_bitmaps.h\"\n\nnamespace {\n";
  std::string table = "const EmbeddedBitmap moduleBitmaps[] = {\n";
  std::set<unsigned long> seen;
  for (const std::string& argument : arguments) {
    const std::size_t eq = argument.find('=');
    const std::string id_text = argument.substr(0, eq);
    bool numeric = eq != std::string::npos && !id_text.empty() && id_text.size() <= 5;
    for (char c : id_text) numeric = numeric && c >= '0' && c <= '9';
    const unsigned long id = numeric ? std::strtoul(id_text.c_str(), nullptr, 10) : 0;
    if (!numeric || id == 0 || id > 65535 || eq + 1 == argument.size()) {
      Fail("bad bitmap argument '" + argument +
           "', expected ID=FILE.bmp with ID 1..65535");
    }
    if (!seen.insert(id).second) Fail("bitmap id " + id_text + " given twice");
    const std::string path = argument.substr(eq + 1);
    const Bytes bytes = ReadFile(path);
    DecodeBmp(bytes, path);  // refuse anything that is not a usable bitmap
    const std::string name = "bitmap" + std::to_string(id);
    text += "const unsigned char " + name + "[] = {";
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "0x%02x,", bytes[i]);
      text += (i % 12 == 0) ? "\n    " : " ";
      text += hex;
    }
    text += "\n};\n";
    table += "    {" + std::to_string(id) + ", " + name + ", sizeof " + name + "},\n";
  }
  text += "}  // namespace\n\n" + table + "};\n";
  text +=
      "const std::size_t moduleBitmapCount = " + std::to_string(arguments.size()) + ";\n";
  WriteFile(out_path, Bytes(text.begin(), text.end()));
  return 0;
}

int Preview(const std::string& out_path, const std::string& scale_text,
            const std::vector<std::string>& bmps) {
  const int scale = std::atoi(scale_text.c_str());
  if (scale < 1 || scale > 64 || std::to_string(scale) != scale_text) {
    Fail("bad scale '" + scale_text + "', expected a whole number 1..64");
  }
  std::vector<Image> images;
  for (const std::string& path : bmps) images.push_back(DecodeBmp(ReadFile(path), path));
  WriteFile(out_path, EncodePreviewPng(images, scale));
  return 0;
}

int Usage() {
  std::fprintf(stderr,
               "usage: art_to_bmp SOURCE.txt OUT.bmp\n"
               "       art_to_bmp --check SOURCE.txt FILE.bmp\n"
               "       art_to_bmp --embed OUT.cpp ID=FILE.bmp [ID=FILE.bmp...]\n"
               "       art_to_bmp --png OUT.png SCALE FILE.bmp [FILE.bmp...]\n");
  return 2;
}

int Run(const std::vector<std::string>& args) {
  if (args.empty()) return Usage();
  const std::string& command = args[0];
  if (command == "--check") return args.size() == 3 ? Check(args[1], args[2]) : Usage();
  if (command == "--embed") {
    if (args.size() < 3) return Usage();
    return Embed(args[1], std::vector<std::string>(args.begin() + 2, args.end()));
  }
  if (command == "--png") {
    if (args.size() < 4) return Usage();
    return Preview(args[1], args[2],
                   std::vector<std::string>(args.begin() + 3, args.end()));
  }
  if (StartsWith(command, "-") || args.size() != 2) return Usage();
  return Convert(args[0], args[1]);
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return Run(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const Failure& failure) {
    std::fprintf(stderr, "art_to_bmp: %s\n", failure.message.c_str());
    return 1;
  }
}
