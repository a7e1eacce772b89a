// info reads a DLL's version resource from the file itself, on Linux as on
// Windows, and the file is anyone's: a small PE file made here, whole, cut
// short at every length and with its offsets pointed past its end.
#include "host/bridge/version_resource.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

void put16(std::string& bytes, std::size_t at, std::uint32_t value) {
  if (bytes.size() < at + 2) bytes.resize(at + 2, '\0');
  bytes[at] = char(value & 0xFF);
  bytes[at + 1] = char(value >> 8 & 0xFF);
}
void put32(std::string& bytes, std::size_t at, std::uint32_t value) {
  put16(bytes, at, value & 0xFFFF);
  put16(bytes, at + 2, value >> 16);
}
void pad4(std::string& bytes) {
  bytes.resize((bytes.size() + 3) & ~std::size_t(3), '\0');
}

std::string utf16(const std::u16string& text) {
  std::string bytes;
  for (char16_t unit : text) {
    bytes += char(unit & 0xFF);
    bytes += char(unit >> 8);
  }
  return bytes + std::string(2, '\0');
}

// A block of the version information: length, value length, type, key,
// value and children, each aligned to 4 bytes as Windows lays them out.
std::string block(const std::u16string& key, const std::string& value, bool text,
                  const std::vector<std::string>& children) {
  std::string bytes(6, '\0');
  bytes += utf16(key);
  pad4(bytes);
  bytes += value;
  for (const std::string& child : children) {
    pad4(bytes);
    bytes += child;
  }
  put16(bytes, 0, std::uint32_t(bytes.size()));
  put16(bytes, 2, std::uint32_t(text ? value.size() / 2 : value.size()));
  put16(bytes, 4, text ? 1 : 0);
  return bytes;
}

// A 32-bit PE file with one section, its resources: RT_VERSION, name 1,
// language 0x409, file version 1.2.3.4, product version 5.6.7.8 and two
// texts, one of them outside the Basic Multilingual Plane.
std::string peWithVersion() {
  std::string fixed(52, '\0');
  put32(fixed, 0, 0xFEEF04BD);
  put32(fixed, 8, 0x00010002);
  put32(fixed, 12, 0x00030004);
  put32(fixed, 16, 0x00050006);
  put32(fixed, 20, 0x00070008);
  const std::string version = block(
      u"VS_VERSION_INFO", fixed, false,
      {block(u"StringFileInfo", "", true,
             {block(u"040904b0", "", true,
                    {block(u"FileVersion", utf16(u"1.2.3"), true, {}),
                     block(u"ProductName", utf16(u"Zelm \U0001F50A"), true, {})})})});
  std::string resources;
  const auto directory = [&resources](std::size_t at, std::uint32_t id,
                                      std::uint32_t target) {
    put16(resources, at + 14, 1);
    put32(resources, at + 16, id);
    put32(resources, at + 20, target);
  };
  directory(0x00, 16, 0x80000018);
  directory(0x18, 1, 0x80000030);
  directory(0x30, 0x409, 0x48);
  const std::uint32_t sectionRva = 0x1000;
  put32(resources, 0x48, sectionRva + 0x58);
  put32(resources, 0x4C, std::uint32_t(version.size()));
  resources.resize(0x58, '\0');
  resources += version;

  std::string file(0x200, '\0');
  file[0] = 'M';
  file[1] = 'Z';
  put32(file, 0x3C, 0x40);
  put32(file, 0x40, 0x00004550);  // "PE\0\0"
  put16(file, 0x44, 0x14C);       // i386
  put16(file, 0x46, 1);           // one section
  put16(file, 0x54, 224);         // the optional header's size
  put16(file, 0x58, 0x10B);       // PE32
  put32(file, 0x58 + 96 + 16, sectionRva);
  put32(file, 0x58 + 96 + 20, std::uint32_t(resources.size()));
  const std::size_t section = 0x58 + 224;
  put32(file, section + 8, std::uint32_t(resources.size()));
  put32(file, section + 12, sectionRva);
  put32(file, section + 16, std::uint32_t(resources.size()));
  put32(file, section + 20, 0x200);
  file.resize(0x200, '\0');
  return file + resources;
}

TEST(VersionResource, NumbersAndTextsComeAsWindowsShowsThem) {
  const auto read = versionResourceIn(peWithVersion());
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->fileVersion, "1.2.3.4");
  EXPECT_EQ(read->productVersion, "5.6.7.8");
  const std::vector<std::pair<std::string, std::string>> texts = {
      {"FileVersion", "1.2.3"}, {"ProductName", "Zelm \xF0\x9F\x94\x8A"}};
  EXPECT_EQ(read->texts, texts);
  EXPECT_FALSE(versionResourceIn("not a PE file").has_value());
  EXPECT_FALSE(versionResourceIn("").has_value());
}

// Cut short anywhere, or with a count or offset of its tables beyond the
// file, it reads no further than the file: as no resource, or as the part
// that is whole.
TEST(VersionResource, ABrokenFileReadsNoFurtherThanItsEnd) {
  const std::string whole = peWithVersion();
  for (std::size_t length = 0; length < whole.size(); ++length) {
    const auto read = versionResourceIn(whole.substr(0, length));
    if (read) {
      EXPECT_EQ(read->fileVersion, "1.2.3.4") << "cut at " << length;
    }
  }
  const std::size_t section = 0x58 + 224, resources = 0x200;
  const std::pair<std::size_t, std::uint32_t> planted[] = {
      {0x3C, 0xFFFFFFF0},              // the PE header past the end
      {0x46, 0xFFFF},                  // sections beyond the table
      {section + 20, 0x7FFFFFFF},      // the section's bytes past the end
      {resources + 14, 0xFFFF},        // directory entries beyond the section
      {resources + 20, 0x80FFFFFF},    // a subdirectory past the end
      {resources + 0x4C, 0xFFFFFF00},  // the resource's size
      {resources + 0x58, 0xFFFF},      // the version block's length
  };
  for (const auto& [at, value] : planted) {
    std::string broken = whole;
    if (at == 0x46 || at == resources + 14 || at == resources + 0x58)
      put16(broken, at, value);
    else
      put32(broken, at, value);
    const auto read = versionResourceIn(broken);
    if (read) {
      EXPECT_EQ(read->fileVersion, "1.2.3.4") << "planted at " << at;
    }
  }
}

}  // namespace
