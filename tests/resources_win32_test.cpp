// The DLL's bitmap resources as Windows finds them: raw through the resource
// functions, and drawn through LoadBitmapA and GDI.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "testing/dib_decoder.h"
#include "tests/host_fixture.h"
#include "tests/platform_probe.h"

#ifndef ZELM_RESOURCE_DIR
#error "the build names the folder of the committed bitmaps"
#endif

namespace {

// What one bitmap must look like: the id it is found by, the file in ZELM_RESOURCE_DIR whose bytes
// it must equal, and its width and height in pixels.
struct BitmapResource {
  WORD id;
  const char* file;
  LONG size;  // square
};
// Both per-bitmap tests walk this table, while the enumeration test spells out its own list, so a
// bitmap added or removed changes both.
const BitmapResource bitmapResources[] = {
    {link_abi::inputPortBitmap, "input_port.bmp", 12},
    {link_abi::outputPortBitmap, "output_port.bmp", 12},
    {link_abi::mutedStatusBitmap, "status_muted.bmp", 17},
    {link_abi::dcOffsetStatusBitmap, "status_dc_offset.bmp", 17},
    {link_abi::dcFilterStatusBitmap, "status_dc_filter.bmp", 17},
};

HMODULE module() {
  moduleUnderTest();  // loads the DLL as a host does
  // Initialised on the first call only. Nothing here frees the handle, so the module stays mapped
  // while its resources are read.
  static HMODULE handle = LoadLibraryA(moduleUnderTestPath());
  return handle;
}

// Returns a copy of the resource's bytes, or an empty vector when it is not found or cannot be
// locked; the callers' size checks turn that into a failure.
std::vector<unsigned char> rawResource(WORD id) {
  HRSRC found = FindResourceA(module(), MAKEINTRESOURCEA(id), RT_BITMAP);
  if (found == nullptr) return {};
  const DWORD size = SizeofResource(module(), found);
  HGLOBAL loaded = LoadResource(module(), found);
  const auto* bytes = static_cast<const unsigned char*>(LockResource(loaded));
  if (bytes == nullptr) return {};
  return std::vector<unsigned char>(bytes, bytes + size);
}

// A file that cannot be opened reads as empty, which the size check in the caller reports.
std::vector<unsigned char> readFile(const std::string& path) {
  std::vector<unsigned char> bytes;
  if (std::FILE* file = std::fopen(path.c_str(), "rb")) {
    unsigned char buffer[4096];
    std::size_t count;
    while ((count = std::fread(buffer, 1, sizeof buffer, file)) > 0)
      bytes.insert(bytes.end(), buffer, buffer + count);
    std::fclose(file);
  }
  return bytes;
}

TEST(Win32Resources, EachBitmapIsThe4BitDibOfItsCommittedFile) {
  for (const BitmapResource& bitmap : bitmapResources) {
    SCOPED_TRACE(bitmap.id);
    const std::vector<unsigned char> dib = rawResource(bitmap.id);
    ASSERT_GE(dib.size(), sizeof(BITMAPINFOHEADER));
    BITMAPINFOHEADER header;
    // Copied out rather than cast, so the header is read without relying on the alignment of the
    // byte buffer.
    std::memcpy(&header, dib.data(), sizeof header);
    EXPECT_EQ(header.biSize, sizeof(BITMAPINFOHEADER));
    EXPECT_EQ(header.biWidth, bitmap.size);
    EXPECT_EQ(header.biHeight, bitmap.size);
    EXPECT_EQ(header.biPlanes, 1);
    EXPECT_EQ(header.biBitCount, 4);
    EXPECT_EQ(header.biCompression, DWORD(BI_RGB));
    EXPECT_LE(header.biClrUsed, 16u);
    // Rows of a DIB are padded to 32 bits: 12 pixels take 48 bits, so 8 bytes; 17 pixels take 68
    // bits, so 12 bytes.
    const std::size_t stride = (std::size_t(bitmap.size) * 4 + 31) / 32 * 4;
    // A zero biClrUsed means the full palette of the bit depth, 16 entries of 4 bytes here.
    const std::size_t colours = header.biClrUsed != 0 ? header.biClrUsed : 16;
    // With a full palette the 12-pixel bitmap takes 40 + 64 + 8 * 12 = 200 bytes and the 17-pixel
    // one 40 + 64 + 12 * 17 = 308.
    EXPECT_EQ(dib.size(),
              header.biSize + 4 * colours + stride * std::size_t(bitmap.size));

    // A resource is the file without its 14-byte file header.
    const std::vector<unsigned char> file =
        readFile(std::string(ZELM_RESOURCE_DIR) + "/" + bitmap.file);
    // Must stop the test here, since the comparison below starts 14 bytes into the file.
    ASSERT_GT(file.size(), 14u) << bitmap.file;
    // With both ends given, std::equal also fails on a difference in length, such as extra bytes
    // at the end of the file.
    EXPECT_TRUE(std::equal(dib.begin(), dib.end(), file.begin() + 14, file.end()));
  }
}

TEST(Win32Resources, LoadBitmapDrawsEveryPixelAsTheResourceSays) {
  for (const BitmapResource& bitmap : bitmapResources) {
    SCOPED_TRACE(bitmap.id);
    const std::vector<unsigned char> dib = rawResource(bitmap.id);
    ASSERT_FALSE(dib.empty());
    HBITMAP loaded = LoadBitmapA(module(), MAKEINTRESOURCEA(bitmap.id));
    BITMAP object{};
    ASSERT_EQ(GetObjectA(loaded, sizeof object, &object), int(sizeof object));
    EXPECT_EQ(object.bmWidth, bitmap.size);
    EXPECT_EQ(object.bmHeight, bitmap.size);
    BitmapImage pixels;
    ASSERT_TRUE(readBitmap(loaded, pixels));
    // The expected pixels are decoded from the resource's own bytes, so GDI's drawing is checked
    // against a second reading of the same data.
    EXPECT_EQ(pixels.pixels, decodeDib4(dib));
    releaseBitmap(loaded);
  }
}

BOOL CALLBACK collectBitmapId(HMODULE, LPCSTR, LPSTR name, LONG_PTR ids) {
  auto* found = reinterpret_cast<std::vector<std::uintptr_t>*>(ids);
  // A resource named by a string has no id; it is recorded as 0 so that it still lengthens the
  // list and fails the comparison.
  found->push_back(IS_INTRESOURCE(name) ? reinterpret_cast<std::uintptr_t>(name) : 0);
  return TRUE;
}

TEST(Win32Resources, TheFiveBitmapsAreAllTheBitmapsThere) {
  std::vector<std::uintptr_t> ids;
  EnumResourceNamesA(module(), RT_BITMAP, &collectBitmapId,
                     reinterpret_cast<LONG_PTR>(&ids));
  // Compares number and order as well as values, so one more bitmap in the module fails just as a
  // missing one does.
  EXPECT_EQ(ids, (std::vector<std::uintptr_t>{
                     link_abi::inputPortBitmap, link_abi::outputPortBitmap,
                     link_abi::mutedStatusBitmap, link_abi::dcOffsetStatusBitmap,
                     link_abi::dcFilterStatusBitmap}));
}

}  // namespace
