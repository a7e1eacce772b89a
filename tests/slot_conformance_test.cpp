// Calls every operation of both tables by slot index, the way a host does,
// with this file's own declaration of each signature. The module's headers
// are deliberately not included: a reordered table or a changed argument
// list fails here even when the headers and the code agree with each other.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "host/hosting/menu_items.h"
#include "tests/host_side_abi.h"
#include "tests/slot_caller.h"

namespace {

using namespace host_side;

void* const noObject = nullptr;

void ZELM_SLOT_CALL countingBlock(void*, Descriptor* block) {
  for (i32 i = 0; i < block->frames * block->channelCounts[0]; ++i)
    block->buffers[0][i] = i + 1;
}

void ZELM_SLOT_CALL doubleBlock(void* context, Descriptor* block) {
  ++*static_cast<int*>(context);
  for (i32 i = 0; i < block->frames * block->channelCounts[0]; ++i)
    block->buffers[0][i] *= 2.0;
}

TEST(SlotConformance, HandlerTableInSlotOrder) {
  void* handler = loadFactory()();
  ASSERT_NE(handler, nullptr);
  SlotCaller h{handler};

  Services services;
  h.call<void, void*>(0, &services);  // Initialize
  EXPECT_EQ(services.registered, statusCount);
  EXPECT_EQ(h.call<i32>(1), 0);  // QueryA
  char name[8];
  std::memset(name, '#', sizeof name);
  h.call<void, char*>(2, name);  // GetTypeName
  EXPECT_EQ(std::memcmp(name, "audio\0##", 8), 0);
  for (int slot : {3, 4}) {  // GetInputBitmap, GetOutputBitmap
    void* bitmap = h.call<void*>(slot);
    EXPECT_NE(bitmap, nullptr);
    releaseBitmapHandle(bitmap);
  }
  EXPECT_EQ(h.call<std::uint32_t>(5), 0x00800000u);  // GetLinkColour
  void* link = h.call<void*>(6);                     // CreateLink
  EXPECT_NE(link, nullptr);
  h.call<void>(7);               // NotifyA
  h.call<void>(8);               // NotifyB
  EXPECT_EQ(h.call<i32>(9), 8);  // QueryB
  i32 out = 99;
  EXPECT_EQ((h.call<i32*, i32*>(10, &out)), &out);  // FillA
  EXPECT_EQ(out, 0);
  h.call<void, i32, i32, i32, i32>(11, 1, 2, 3, 4);  // NotifyC
  h.call<void, i32, i32, i32, i32>(12, 1, 2, 3, 4);  // NotifyD
  h.call<void, i32, i32, i32>(13, 1, 2, 3);          // NotifyE
  EXPECT_EQ((h.call<i32, void*>(14, noObject)), 2);  // GetHandlerMenuCount
  char text[32] = {};
  // GetHandlerMenuText
  h.call<void, void*, i32, char*>(15, noObject, signalAnalysisItem, text);
  EXPECT_STREQ(text, "Signal Analysis...");
  i32 counter = 0;
  h.call<void, i32*, i32>(16, &counter, 7);  // RunHandlerMenuItem, no such item
  EXPECT_EQ(counter, 0);
  EXPECT_EQ((h.call<i32, void*>(17, link)), 2);               // GetLinkMenuCount
  h.call<void, void*, i32, char*>(18, link, muteItem, text);  // GetLinkMenuText
  EXPECT_STREQ(text, "Mute Audio");
  h.call<void, void*, i32>(19, link, muteItem);  // RunLinkMenuItem
  h.call<void, void*, i32, char*>(18, link, muteItem, text);
  EXPECT_STREQ(text, "Unmute Audio");
  EXPECT_TRUE(h.call<bool>(20));   // TestA
  EXPECT_FALSE(h.call<bool>(21));  // TestB
  EXPECT_FALSE(h.call<bool>(22));  // TestC
  EXPECT_EQ(std::string(h.call<const char*>(23)), "Orvasel version 1.00 by Halvick.");
  EXPECT_EQ(h.call<const char*>(23), h.call<const char*>(23));  // one text, kept
}

TEST(SlotConformance, LinkTableInSlotOrder) {
  SlotCaller h{loadFactory()()};
  SlotCaller upstream{h.call<void*>(6)};
  SlotCaller l{h.call<void*>(6)};
  i32 frames = 4;
  EXPECT_EQ(l.call<i32>(0), 0);            // QueryA
  upstream.call<void, i32*>(10, &frames);  // AttachFrameCount
  l.call<void, i32*>(10, &frames);
  upstream.call<void, void*, i32, i32, double*>(11, l.object, 0, 0,
                                                nullptr);  // RouteOutput
  int routineCalls = 0;
  l.call<void, void*, i32, void*>(13, &routineCalls, 0,
                                  reinterpret_cast<void*>(&doubleBlock));  // SetCallback

  upstream.call<void, void*, i32, void*>(13, nullptr, 0,
                                         reinterpret_cast<void*>(&countingBlock));
  double dest[10];
  for (double& v : dest) v = -1.0;
  upstream.call<void>(2);                   // Process: 1..8, handed to l
  l.call<void, i32, i32, i32>(1, 0, 0, 0);  // MixInput
  l.call<void, i32, i32, i32>(1, 0, 0, 0);  // MixInput again: twice the input
  l.call<void>(2);                          // Process: the routine doubles it
  EXPECT_EQ(routineCalls, 1);
  l.call<void, void*, i32, i32, double*>(11, nullptr, 0, 0, dest);  // RouteOutput, copy
  for (int i = 0; i < 8; ++i) EXPECT_EQ(dest[i], 4.0 * (i + 1)) << i;
  EXPECT_EQ(dest[8], -1.0);
  upstream.call<void>(3);                   // ForwardOutput: hands the block again
  l.call<void, i32, i32, i32>(1, 0, 0, 0);  // a new block of l starts with this input
  l.call<void, void*, i32, i32, double*>(11, nullptr, 0, 0, dest);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(dest[i], i + 1.0) << i;

  l.call<void, i32, i32>(4, 1, 2);                  // NotifyA
  EXPECT_FALSE((l.call<bool, i32, i32>(5, 1, 2)));  // TestA
  EXPECT_FALSE((l.call<bool, i32, i32>(6, 1, 2)));  // TestB
  EXPECT_FALSE((l.call<bool, i32, i32>(7, 1, 2)));  // TestC
  l.call<void>(8);                                  // NotifyB
  l.call<void>(9);                                  // NotifyC
  i32 ids[4] = {77, 0, 0, 0};
  List list{1, ids};
  EXPECT_EQ((l.call<List*, List*>(12, &list)), &list);  // GetStatus
  EXPECT_EQ(list.count, 1);
  h.call<void, void*, i32>(19, l.object, muteItem);
  l.call<List*, List*>(12, &list);
  EXPECT_EQ(list.count, 2);
  EXPECT_EQ(ids[0], 77);

  // The notifications and tests leave a new link's block silent.
  SlotCaller fresh{h.call<void*>(6)};
  i32 fullBlock = maxFrames;
  fresh.call<void, i32*>(10, &fullBlock);
  fresh.call<void, i32, i32>(4, 1, 2);
  fresh.call<bool, i32, i32>(5, 1, 2);
  fresh.call<bool, i32, i32>(6, 1, 2);
  fresh.call<bool, i32, i32>(7, 1, 2);
  fresh.call<void>(8);
  fresh.call<void>(9);
  double block[blockSamples];
  for (double& v : block) v = -1.0;
  fresh.call<void, void*, i32, i32, double*>(11, nullptr, 0, 0, block);
  for (int i = 0; i < blockSamples; ++i) ASSERT_EQ(block[i], 0.0) << i;
}

}  // namespace
