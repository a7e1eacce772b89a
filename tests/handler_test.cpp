// The factory and the handler: the link type's description, its statuses.
#include <cstring>
#include <map>

#include "tests/host_fixture.h"
#include "tests/platform_probe.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>

#include "platform/user32.h"
#endif

namespace {

// The module's own instance handle, the one its bitmaps belong to.
HINSTANCE moduleInstance() {
  // The factory's address lies inside the module's loaded image, so each platform can find the
  // module from it without knowing its file name or path.
  const auto factory = reinterpret_cast<void*>(moduleUnderTest());
#if defined(_WIN32)
  HMODULE module = nullptr;
  // With the from-address flag the second argument is read as an address, not a name. The other
  // flag leaves the module's load count as it was, so no FreeLibrary is owed for this handle.
  GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                         GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                     static_cast<LPCSTR>(factory), &module);
  return module;
#else
  Dl_info info{};
  // dladdr returns zero on failure. On success dli_fbase is the address the module is loaded at,
  // which serves here as its instance handle.
  if (dladdr(factory, &info) == 0) return nullptr;
  return static_cast<HINSTANCE>(info.dli_fbase);
#endif
}

std::uint32_t majorityColour(const BitmapImage& pixels) {
  // The map is walked in ascending colour order and only a strictly larger count replaces the
  // best, so a tie goes to the smaller colour value. An image without pixels gives 0.
  std::map<std::uint32_t, int> counts;
  for (std::uint32_t colour : pixels.pixels) ++counts[colour];
  std::uint32_t best = 0;
  int bestCount = -1;
  for (const auto& [colour, count] : counts)
    if (count > bestCount) best = colour, bestCount = count;
  return best;
}

// Runs first and alone: no handler of this process has been initialised.
TEST(BeforeInitialize, EveryStatusIdIsZero) {
  LinkUnderTest t;
  // The two menu commands and the direct write to the field bring up all three conditions, so the
  // list has three entries even though each id is zero.
  t.handler->RunLinkMenuItem(t.link, muteItem);
  t.handler->RunLinkMenuItem(t.link, dcFilterItem);
  t.link->dcOffset = true;
  EXPECT_EQ(t.statuses(), (std::vector<std::int32_t>{0, 0, 0}));
}

TEST(Handler, TypeNameIsExactlySixBytes) {
  char dest[16];
  // The fill shows how far the call writes: five letters and the terminator, then ten of the 16
  // bytes untouched. memcmp is needed because a string comparison would stop at the terminator.
  std::memset(dest, '#', sizeof dest);
  moduleHandler()->GetTypeName(dest);
  EXPECT_EQ(std::memcmp(dest, "audio\0##########", sizeof dest), 0);
}

TEST(Handler, EachCallMakesANewHandlerThatAnswersAlike) {
  LinkHandler* first = moduleHandler();
  LinkHandler* second = moduleHandler();
  EXPECT_NE(first, second);
  EXPECT_EQ(first->QueryB(), second->QueryB());
  EXPECT_STREQ(first->GetVersionText(), second->GetVersionText());
  AudioLink* one = first->CreateLink();
  AudioLink* two = first->CreateLink();
  ASSERT_NE(one, nullptr);
  EXPECT_NE(one, two);
}

TEST(Handler, InitializeRegistersTheThreeStatusesWithTheirBitmaps) {
  RecordingHostServices host;
  moduleHandler()->Initialize(&host);
  // A shorter list must end the test here, since the loop below indexes the registrations up to
  // statusCount.
  ASSERT_EQ(host.registrations.size(), std::size_t(link_abi::statusCount));
  const char* const texts[] = {
      "Information: Machine is muted. Unmute for sound.",
      "Warning: Machine has DC offset.",
      "Information: Machine is DC filter corrected. UnDC to remove filter.",
  };
  // Muted, DC offset and DC filter: each status shows its own bitmap, the
  // module's resource of that id, pixel for pixel.
  const int bitmapIds[] = {link_abi::mutedStatusBitmap, link_abi::dcOffsetStatusBitmap,
                           link_abi::dcFilterStatusBitmap};
  for (int i = 0; i < link_abi::statusCount; ++i) {
    SCOPED_TRACE(bitmapIds[i]);
    EXPECT_EQ(host.registrations[i].text, texts[i]);
    BitmapImage pixels;
    ASSERT_TRUE(readBitmap(host.registrations[i].bitmap, pixels));
    EXPECT_EQ(pixels.width, 17);
    EXPECT_EQ(pixels.height, 17);
    EXPECT_EQ(pixels.pixels.front(), 0x000000u) << "on black";
    EXPECT_EQ(pixels.pixels.back(), 0x000000u) << "on black";
    // Loading the resource gives a separate bitmap, so the pixels are compared, not the handles.
    // The handle can be released before the comparison because readBitmap has already filled
    // `own`.
    HBITMAP resource = LoadBitmapA(moduleInstance(), MAKEINTRESOURCEA(bitmapIds[i]));
    BitmapImage own;
    ASSERT_TRUE(readBitmap(resource, own));
    releaseBitmap(resource);
    EXPECT_EQ(pixels.pixels, own.pixels);
  }
}

TEST(Handler, StatusIdsAreModuleWideAndFollowTheLatestInitialize) {
  RecordingHostServices host;
  LinkUnderTest t;  // a link of another handler
  t.handler->RunLinkMenuItem(t.link, muteItem);
  t.handler->RunLinkMenuItem(t.link, dcFilterItem);
  t.link->dcOffset = true;  // no operation sets it; GetStatus still reports it
  moduleHandler()->Initialize(&host);
  EXPECT_EQ(t.statuses(), (std::vector<std::int32_t>{100, 101, 102}));
  // The same host goes on counting, so the second round of registrations gets 103 to 105, and the
  // existing link reports these in place of 100 to 102.
  moduleHandler()->Initialize(&host);
  EXPECT_EQ(t.statuses(), (std::vector<std::int32_t>{103, 104, 105}));
  t.link->dcOffset = false;
  // A second mute command switches mute off again. Only the DC filter is left, third in order of
  // registration: 103 + 2 = 105.
  t.handler->RunLinkMenuItem(t.link, muteItem);
  EXPECT_EQ(t.statuses(), (std::vector<std::int32_t>{105}));
}

TEST(Handler, PortBitmapsAreNewHandlesOfTheFieldColours) {
  LinkHandler* handler = moduleHandler();
  struct Case {
    HBITMAP (LinkHandler::*load)();
    std::uint32_t field;
  };
  const Case cases[] = {{&LinkHandler::GetInputBitmap, 0x29BD94u},    // 41, 189, 148
                        {&LinkHandler::GetOutputBitmap, 0x315ABDu}};  // 49, 90, 189
  for (const Case& c : cases) {
    HBITMAP first = (handler->*c.load)();
    // Both handles stay open until the end of the pass; were the first released earlier, its value
    // could be reused for the second and the comparison would prove nothing.
    HBITMAP second = (handler->*c.load)();
    ASSERT_NE(first, nullptr);
    EXPECT_NE(first, second);
    BitmapImage pixels;
    ASSERT_TRUE(readBitmap(first, pixels));
    EXPECT_EQ(pixels.width, 12);
    EXPECT_EQ(pixels.height, 12);
    EXPECT_EQ(majorityColour(pixels), c.field);
    releaseBitmap(first);
    releaseBitmap(second);
  }
}

TEST(Handler, ModuleHasItsFiveBitmapsAndNoOther) {
  moduleHandler();  // the module is loaded
  HINSTANCE module = moduleInstance();
  // A null instance would make LoadBitmapA look among the system's predefined bitmaps instead of
  // the module's own, so the test stops here.
  ASSERT_NE(module, nullptr);
  for (int id : {link_abi::inputPortBitmap, link_abi::outputPortBitmap,
                 link_abi::mutedStatusBitmap, link_abi::dcOffsetStatusBitmap,
                 link_abi::dcFilterStatusBitmap}) {
    HBITMAP bitmap = LoadBitmapA(module, MAKEINTRESOURCEA(id));
    EXPECT_NE(bitmap, nullptr) << "bitmap " << id;
    if (bitmap != nullptr) releaseBitmap(bitmap);
  }
  // A sample of other ids, from 0 to 0xFFFF, the largest that fits the 16 bits of an integer
  // resource id.
  for (int id : {0, 1, 100, 102, 105, 109, 0xFFFF})
    EXPECT_EQ(LoadBitmapA(module, MAKEINTRESOURCEA(id)), nullptr) << "bitmap " << id;
}

}  // namespace
