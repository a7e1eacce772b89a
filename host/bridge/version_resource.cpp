/*
 * Finds the version resource in the bytes of a PE image and turns it into two dotted numbers and a
 * list of UTF-8 texts. A path is loaded whole and handed on as bytes; versionOf then walks from
 * the PE headers through the section table and three directory levels to the data, where readBlock
 * opens the nested blocks. File offsets are read through Bytes, which refuses a read past the end.
 * A failure before the fixed numbers are read gives no result, while one among the texts only ends
 * the list early.
 */
#include "host/bridge/version_resource.h"

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace {

// More than any module's file; a larger one is not read.
constexpr std::uintmax_t fileLimit = std::uintmax_t(256) << 20;
constexpr std::uint32_t versionType = 16;  // RT_VERSION
constexpr std::uint32_t fixedInfoSignature = 0xFEEF04BD;

class Bytes {
 public:
  explicit Bytes(std::string data) : data(std::move(data)) {}
  std::size_t size() const { return data.size(); }
  // False, with nothing read, past the end.
  bool u16(std::size_t at, std::uint32_t& value) const {
    // Testing `at` first keeps the subtraction from wrapping, and `at + 2` is never formed, so
    // even a huge offset is refused. With 10 bytes, offset 8 passes and 9 fails.
    if (at > data.size() || data.size() - at < 2) return false;
    value = byte(at) | byte(at + 1) << 8;
    return true;
  }
  bool u32(std::size_t at, std::uint32_t& value) const {
    std::uint32_t low = 0, high = 0;
    // The low half is read first: an offset so large that `at + 2` would wrap has already failed
    // there. `value` changes only when both halves were read.
    if (!u16(at, low) || !u16(at + 2, high)) return false;
    value = low | high << 16;
    return true;
  }

 private:
  std::uint32_t byte(std::size_t at) const {
    // Where char is signed, a byte such as 0xFF would otherwise widen to 0xFFFFFFFF and spoil the
    // halves it is combined with.
    return static_cast<unsigned char>(data[at]);
  }
  std::string data;
};

// Six bits go into each continuation byte: 0x20AC becomes E2 82 AC. The caller replaces lone
// surrogates beforehand, so none is encoded here.
void appendUtf8(std::string& text, std::uint32_t code) {
  if (code < 0x80) {
    text += char(code);
  } else if (code < 0x800) {
    text += char(0xC0 | code >> 6);
    text += char(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    text += char(0xE0 | code >> 12);
    text += char(0x80 | (code >> 6 & 0x3F));
    text += char(0x80 | (code & 0x3F));
  } else {
    text += char(0xF0 | code >> 18);
    text += char(0x80 | (code >> 12 & 0x3F));
    text += char(0x80 | (code >> 6 & 0x3F));
    text += char(0x80 | (code & 0x3F));
  }
}

// UTF-16LE from `at`, up to a NUL or `end`; `after` is past the NUL. A lone
// surrogate becomes U+FFFD.
std::string utf16Text(const Bytes& bytes, std::size_t at, std::size_t end,
                      std::size_t& after) {
  std::string text;
  std::uint32_t unit = 0;
  while (at + 2 <= end && bytes.u16(at, unit)) {
    at += 2;
    if (unit == 0) break;
    std::uint32_t next = 0;
    // The second unit is consumed only when it completes the pair; otherwise it is read again as a
    // character of its own. D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
    if (unit >= 0xD800 && unit < 0xDC00 && at + 2 <= end && bytes.u16(at, next) &&
        next >= 0xDC00 && next < 0xE000) {
      at += 2;
      appendUtf8(text, 0x10000 + ((unit - 0xD800) << 10) + (next - 0xDC00));
    } else {
      appendUtf8(text, unit >= 0xD800 && unit < 0xE000 ? 0xFFFD : unit);
    }
  }
  after = at;
  return text;
}

// Rounds up to a multiple of four: 41 becomes 44, and 44 stays.
std::size_t aligned(std::size_t at) { return (at + 3) & ~std::size_t(3); }

// One block of the version information: its key, where its value lies and
// where its children do, all within its own length.
struct Block {
  std::string key;
  std::size_t value = 0, valueBytes = 0;
  bool textValue = false;
  std::size_t children = 0, end = 0;
};

bool readBlock(const Bytes& bytes, std::size_t at, std::size_t limit, Block& block) {
  std::uint32_t length = 0, valueLength = 0, type = 0;
  // A length below 6 would not cover the three header fields. Refusing it also keeps `end` beyond
  // `at`, without which the loops that step from one block's end to the next could stay on a
  // zero-length block forever.
  if (!bytes.u16(at, length) || !bytes.u16(at + 2, valueLength) ||
      !bytes.u16(at + 4, type) || length < 6 || at + length > limit)
    return false;
  block.end = at + length;
  std::size_t after = 0;
  block.key = utf16Text(bytes, at + 6, block.end, after);
  block.value = aligned(after);
  block.textValue = type == 1;
  // A text's length is counted in 16-bit units, a binary value's in bytes: 8 means 16 bytes for a
  // text.
  block.valueBytes = block.textValue ? valueLength * 2 : valueLength;
  // A value that claims too much is cut to the block, not refused: from 40 in a block ending at
  // 60, 52 bytes become 20. Alignment can carry `value` past `end`, so that is tested before
  // subtracting.
  if (block.value > block.end || block.end - block.value < block.valueBytes) {
    block.valueBytes = block.value > block.end ? 0 : block.end - block.value;
  }
  // May lie past `end` after rounding; the loops over children then do not run.
  block.children = aligned(block.value + block.valueBytes);
  return true;
}

std::string versionNumber(std::uint32_t high, std::uint32_t low) {
  return std::to_string(high >> 16) + "." + std::to_string(high & 0xFFFF) + "." +
         std::to_string(low >> 16) + "." + std::to_string(low & 0xFFFF);
}

// The file offset of a relative virtual address, through the section
// table; false when no section holds it.
struct Sections {
  // Only a reference, so the Bytes must outlive this object.
  const Bytes& bytes;
  std::size_t table = 0;
  std::uint32_t count = 0;
  bool offsetOf(std::uint32_t rva, std::size_t& offset) const {
    for (std::uint32_t i = 0; i < count && i < 96; ++i) {
      const std::size_t entry = table + std::size_t(i) * 40;
      std::uint32_t virtualSize = 0, address = 0, rawSize = 0, raw = 0;
      if (!bytes.u32(entry + 8, virtualSize) || !bytes.u32(entry + 12, address) ||
          !bytes.u32(entry + 16, rawSize) || !bytes.u32(entry + 20, raw))
        return false;
      // The larger size decides which section holds the address, but memory beyond the raw data
      // has no bytes in the file, hence the check of the offset below. With address 0x3000 and raw
      // 0x1200, 0x3010 maps to 0x1210.
      const std::uint32_t span = virtualSize > rawSize ? virtualSize : rawSize;
      if (rva >= address && rva - address < span) {
        offset = std::size_t(raw) + (rva - address);
        return offset < bytes.size();
      }
    }
    return false;
  }
};

// The first entry of a resource directory, or the one with `id`; its
// offset within the resource section and whether it is a directory.
bool directoryEntry(const Bytes& bytes, std::size_t directory, std::size_t section,
                    const std::uint32_t* id, std::uint32_t& target, bool& subdirectory) {
  std::uint32_t named = 0, numbered = 0;
  if (!bytes.u16(directory + 12, named) || !bytes.u16(directory + 14, numbered))
    return false;
  for (std::uint32_t i = 0; i < named + numbered; ++i) {
    const std::size_t entry = directory + 16 + std::size_t(i) * 8;
    std::uint32_t name = 0, data = 0;
    if (!bytes.u32(entry, name) || !bytes.u32(entry + 4, data)) return false;
    // A set top bit marks an entry identified by a string, which cannot match a numeric id.
    // Without an id, the first entry of either kind is taken.
    if (id != nullptr && ((name & 0x80000000u) != 0 || name != *id)) continue;
    target = data & 0x7FFFFFFFu;
    subdirectory = (data & 0x80000000u) != 0;
    // Targets count from the start of the resource section, not from the directory that holds the
    // entry.
    return section + target < bytes.size();
  }
  return false;
}

std::optional<VersionResource> versionOf(const Bytes& bytes) {
  std::uint32_t peOffset = 0, signature = 0, sectionCount = 0, optionalSize = 0,
                magic = 0;
  // The order matters: each read uses offsets got by the ones before it, and the first failure
  // stops the chain.
  if (!bytes.u32(0x3C, peOffset) || !bytes.u32(peOffset, signature) ||
      signature != 0x00004550 || !bytes.u16(peOffset + 6, sectionCount) ||
      !bytes.u16(peOffset + 20, optionalSize))
    return std::nullopt;
  // Skips the 4-byte signature and the 20-byte file header.
  const std::size_t optional = std::size_t(peOffset) + 24;
  if (!bytes.u16(optional, magic) || (magic != 0x10B && magic != 0x20B))
    return std::nullopt;
  const std::size_t directories = optional + (magic == 0x10B ? 96 : 112);
  std::uint32_t resourceRva = 0;
  // The resource entry is the third of 8 bytes each, so the optional header must reach 24 bytes
  // past the start of the directories.
  if (directories + 24 > optional + optionalSize ||
      !bytes.u32(directories + 16, resourceRva) || resourceRva == 0)
    return std::nullopt;
  const Sections sections{bytes, optional + optionalSize, sectionCount};
  std::size_t section = 0;
  if (!sections.offsetOf(resourceRva, section)) return std::nullopt;
  // Type, name, language: the first of each under RT_VERSION.
  std::size_t directory = section;
  std::uint32_t target = 0;
  bool subdirectory = false;
  // The first two levels must lead to directories and the third to a data entry. The fixed count
  // also ends the walk when a directory points back to itself.
  for (int level = 0; level < 3; ++level) {
    if (!directoryEntry(bytes, directory, section, level == 0 ? &versionType : nullptr,
                        target, subdirectory) ||
        subdirectory != (level < 2))
      return std::nullopt;
    directory = section + target;
  }
  std::uint32_t dataRva = 0, dataSize = 0;
  std::size_t data = 0;
  // Unlike the directory targets, the data's address is a virtual one and goes through the section
  // table. offsetOf succeeds only with `data` inside the file, so the subtraction cannot wrap.
  if (!bytes.u32(directory, dataRva) || !bytes.u32(directory + 4, dataSize) ||
      !sections.offsetOf(dataRva, data) || dataSize > bytes.size() - data)
    return std::nullopt;

  Block root;
  if (!readBlock(bytes, data, data + dataSize, root) || root.key != "VS_VERSION_INFO")
    return std::nullopt;
  VersionResource resource;
  std::uint32_t fixedSignature = 0, fileHigh = 0, fileLow = 0, productHigh = 0,
                productLow = 0;
  if (root.valueBytes < 52 || !bytes.u32(root.value, fixedSignature) ||
      fixedSignature != fixedInfoSignature || !bytes.u32(root.value + 8, fileHigh) ||
      !bytes.u32(root.value + 12, fileLow) || !bytes.u32(root.value + 16, productHigh) ||
      !bytes.u32(root.value + 20, productLow))
    return std::nullopt;
  resource.fileVersion = versionNumber(fileHigh, fileLow);
  resource.productVersion = versionNumber(productHigh, productLow);
  // StringFileInfo, its first string table, and each string of it.
  Block information;
  for (std::size_t at = root.children; at < root.end; at = aligned(information.end)) {
    if (!readBlock(bytes, at, root.end, information)) break;
    // `information.end` is already set, so the loop moves on to the next sibling.
    if (information.key != "StringFileInfo") continue;
    Block table;
    if (!readBlock(bytes, information.children, information.end, table)) break;
    Block text;
    for (std::size_t item = table.children; item < table.end; item = aligned(text.end)) {
      if (!readBlock(bytes, item, table.end, text)) break;
      std::size_t after = 0;
      resource.texts.emplace_back(
          text.key, utf16Text(bytes, text.value, text.value + text.valueBytes, after));
    }
    break;
  }
  return resource;
}

}  // namespace

std::optional<VersionResource> readVersionResource(const std::string& path) {
  const std::filesystem::path file = std::filesystem::u8path(path);
  std::error_code failure;
  // file_size reports an error as the largest value, which the limit refuses as well.
  if (!std::filesystem::is_regular_file(file, failure) ||
      std::filesystem::file_size(file, failure) > fileLimit || failure)
    return std::nullopt;
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  return versionResourceIn(std::string((std::istreambuf_iterator<char>(in)),
                                       std::istreambuf_iterator<char>()));
}

// Taken by value and moved on, so a caller's temporary reaches Bytes without a copy of the whole
// file.
std::optional<VersionResource> versionResourceIn(std::string fileBytes) {
  return versionOf(Bytes(std::move(fileBytes)));
}
