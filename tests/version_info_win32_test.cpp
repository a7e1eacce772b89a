// The DLL's version resource as Windows reads it from the file, the way its
// file properties show it: the numbers and texts are the project's version.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

#include "host/bridge/version_resource.h"
#include "project_version.h"
#include "testing/module_under_test.h"

#if !defined(ZELM_PRODUCT_NAME) || !defined(ZELM_FILE_DESCRIPTION)
#error "the build names the product and describes the file"
#endif

namespace {

// Loads the version resource of the module under test through the Windows version API and compares
// it with the project's build-time values and with readVersionResource. Each test fetches its own
// copy of the resource block and stops if it is empty, which is how a failed size or read call
// shows up. The fixed numbers and the texts are then looked up inside that block. VerQueryValueA
// hands back pointers into the block rather than copies, so the vector must outlive them and not
// be resized meanwhile.
std::vector<char> versionInfo() {
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeA(moduleUnderTestPath(), &ignored);
  if (size == 0) return {};
  std::vector<char> info(size);
  if (!GetFileVersionInfoA(moduleUnderTestPath(), 0, size, info.data())) return {};
  return info;
}

// Cuts after the last separator of either kind, so "out\bin/a.dll" gives "a.dll"; a path without
// one comes back whole.
std::string fileNameOf(const std::string& path) {
  const auto slash = path.find_last_of("\\/");
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A text of the string table that the resource's translation names, or
// "(missing)".
std::string versionText(std::vector<char>& info, const std::string& name) {
  // Mirrors one entry of the Translation value, two consecutive 16-bit words, so the order and
  // width of the fields matter.
  struct Translation {
    WORD language;
    WORD codePage;
  }* translation = nullptr;
  UINT length = 0;
  // The length here is in bytes; requiring one whole entry keeps the reads below inside the value.
  // Only the first translation is used.
  if (!VerQueryValueA(info.data(), "\\VarFileInfo\\Translation",
                      reinterpret_cast<void**>(&translation), &length) ||
      length < sizeof *translation)
    return "(no translation)";
  // The fixed part of the query takes 25 characters, leaving 70 for the name before snprintf
  // truncates it. Language 0x0409 with code page 0x04b0 gives the table name "040904b0".
  char query[96];
  std::snprintf(query, sizeof query, "\\StringFileInfo\\%04x%04x\\%s",
                translation->language, translation->codePage, name.c_str());
  char* text = nullptr;
  if (!VerQueryValueA(info.data(), query, reinterpret_cast<void**>(&text), &length) ||
      text == nullptr)
    return "(missing)";
  return std::string(text);
}

TEST(VersionResource, NumbersAreTheProjectVersion) {
  std::vector<char> info = versionInfo();
  ASSERT_FALSE(info.empty()) << "no version resource in " << moduleUnderTestPath();
  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT length = 0;
  ASSERT_TRUE(
      VerQueryValueA(info.data(), "\\", reinterpret_cast<void**>(&fixed), &length));
  ASSERT_GE(length, sizeof *fixed);
  EXPECT_EQ(fixed->dwSignature, 0xFEEF04BDu);
  const DWORD major = ZELM_PROJECT_VERSION_MAJOR, minor = ZELM_PROJECT_VERSION_MINOR,
              patch = ZELM_PROJECT_VERSION_PATCH;
  // MAKELONG takes the low word first, hence minor before major: 1.2.3 is expected as 0x00010002
  // here and 0x00030000 below, with a fourth number of 0.
  EXPECT_EQ(fixed->dwFileVersionMS, MAKELONG(minor, major));
  EXPECT_EQ(fixed->dwFileVersionLS, MAKELONG(0, patch));
  EXPECT_EQ(fixed->dwProductVersionMS, MAKELONG(minor, major));
  EXPECT_EQ(fixed->dwProductVersionLS, MAKELONG(0, patch));
  EXPECT_EQ(fixed->dwFileType, DWORD(VFT_DLL));
  // Only flag bits set in the mask are valid, so the others are ignored.
  EXPECT_EQ(fixed->dwFileFlags & fixed->dwFileFlagsMask, 0u)
      << "a debug or pre-release flag";
}

TEST(VersionResource, TextsNameTheProductItsVersionAndTheFile) {
  std::vector<char> info = versionInfo();
  ASSERT_FALSE(info.empty()) << "no version resource in " << moduleUnderTestPath();
  EXPECT_EQ(versionText(info, "FileVersion"), ZELM_PROJECT_VERSION);
  EXPECT_EQ(versionText(info, "ProductVersion"), ZELM_PROJECT_VERSION);
  EXPECT_EQ(versionText(info, "ProductName"), ZELM_PRODUCT_NAME);
  EXPECT_EQ(versionText(info, "OriginalFilename"), fileNameOf(moduleUnderTestPath()));
  EXPECT_EQ(versionText(info, "FileDescription"), ZELM_FILE_DESCRIPTION);
}

// info reads the resource from the file's bytes itself, on Linux too: what
// it reads is what Windows' own calls read.
TEST(VersionResource, InfoReadsWhatWindowsReads) {
  std::vector<char> info = versionInfo();
  ASSERT_FALSE(info.empty()) << "no version resource in " << moduleUnderTestPath();
  const std::optional<VersionResource> read = readVersionResource(moduleUnderTestPath());
  ASSERT_TRUE(read.has_value());
  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT length = 0;
  ASSERT_TRUE(
      VerQueryValueA(info.data(), "\\", reinterpret_cast<void**>(&fixed), &length));
  const auto number = [](DWORD high, DWORD low) {
    return std::to_string(HIWORD(high)) + "." + std::to_string(LOWORD(high)) + "." +
           std::to_string(HIWORD(low)) + "." + std::to_string(LOWORD(low));
  };
  EXPECT_EQ(read->fileVersion, number(fixed->dwFileVersionMS, fixed->dwFileVersionLS));
  EXPECT_EQ(read->productVersion,
            number(fixed->dwProductVersionMS, fixed->dwProductVersionLS));
  // Without a minimum count, an empty list would let the loop below pass without comparing
  // anything.
  ASSERT_GE(read->texts.size(), 5u);
  for (const auto& [name, text] : read->texts)
    EXPECT_EQ(text, versionText(info, name)) << name;
}

}  // namespace
