// The handler menu's message boxes and the link menu's switches.
#include <climits>
#include <cstring>

#include "tests/host_fixture.h"
#include "tests/platform_probe.h"

namespace {

// Exercises the handler's two menus through the same calls a host makes: ask for an item's text,
// then run the item by its index. Handler items act on a counter the caller passes in and report
// through message boxes, which a MessageBoxRecorder created before the run collects. Link items
// flip switches held by one link, and the tests read the result back from the menu texts, the
// link's statuses and its flags.
std::string handlerMenuText(LinkHandler* handler, std::int32_t index) {
  char text[32] = {};
  handler->GetHandlerMenuText(nullptr, index, text);
  return text;
}

TEST(HandlerMenu, ListsTwoItems) {
  LinkHandler* handler = moduleHandler();
  EXPECT_EQ(handler->GetHandlerMenuCount(nullptr), 2);
  EXPECT_EQ(handlerMenuText(handler, 0), "Set Properties...");
  EXPECT_EQ(handlerMenuText(handler, 1), "Signal Analysis...");
}

// The count goes up before the box is shown: starting from 5, the first run reports 6 and the
// third 8. The second item shows a box too but must leave the counter alone.
TEST(HandlerMenu, FirstItemCountsItsRunsInTheHostsCounter) {
  LinkHandler* handler = moduleHandler();
  MessageBoxRecorder recorder;
  std::int32_t counter = 5;
  for (int run = 0; run < 3; ++run)
    handler->RunHandlerMenuItem(&counter, setPropertiesItem);
  EXPECT_EQ(counter, 8);
  handler->RunHandlerMenuItem(&counter, signalAnalysisItem);
  EXPECT_EQ(counter, 8);
  EXPECT_EQ(recorder.messages(), (std::vector<ShownMessage>{
                                     {"Selected", "Selected this item 6 times"},
                                     {"Selected", "Selected this item 7 times"},
                                     {"Selected", "Selected this item 8 times"},
                                     {"Selected", "Selected Signal Analysis"},
                                 }));
}

// Signed overflow is undefined in C++, so the step from 2147483647 to -2147483648 cannot rest on a
// plain signed increment.
TEST(HandlerMenu, CounterAtTheLargestInt32WrapsToTheSmallest) {
  MessageBoxRecorder recorder;
  std::int32_t counter = INT_MAX;
  moduleHandler()->RunHandlerMenuItem(&counter, setPropertiesItem);
  EXPECT_EQ(counter, INT_MIN);
  EXPECT_EQ(
      recorder.messages(),
      (std::vector<ShownMessage>{{"Selected", "Selected this item -2147483648 times"}}));
}

// Both menus have two items, so 2 is the first index past the end.
TEST(Menus, OtherIndicesTouchNothing) {
  LinkUnderTest t;
  MessageBoxRecorder recorder;
  for (std::int32_t index : {2, -1, 3, INT_MAX, INT_MIN}) {
    char dest[32];
    // With every byte preset to '#', even a lone terminator written to the buffer would be
    // noticed.
    std::memset(dest, '#', sizeof dest);
    t.handler->GetHandlerMenuText(nullptr, index, dest);
    t.handler->GetLinkMenuText(t.link, index, dest);
    for (char c : dest) ASSERT_EQ(c, '#') << index;
    std::int32_t counter = 41;
    t.handler->RunHandlerMenuItem(&counter, index);
    EXPECT_EQ(counter, 41);
    t.handler->RunLinkMenuItem(t.link, index);
  }
  // Five indices ran, an odd number, so a switch flipped by each of them would end up on.
  EXPECT_TRUE(recorder.messages().empty());
  EXPECT_FALSE(t.link->isMuted());
  EXPECT_FALSE(t.link->isFilterOn());
}

TEST(LinkMenu, TextsFollowTheSwitchesOfTheLinkTheyAreShownFor) {
  LinkUnderTest t, other;
  RecordingHostServices host;
  // Initialize comes first because the expected statuses are ids taken from the host's
  // registrations.
  t.handler->Initialize(&host);
  EXPECT_EQ(t.handler->GetLinkMenuCount(t.link), 2);
  EXPECT_EQ(t.menuText(muteItem), "Mute Audio");
  EXPECT_EQ(t.menuText(dcFilterItem), "Apply DC Filter");
  t.handler->RunLinkMenuItem(t.link, muteItem);
  t.handler->RunLinkMenuItem(t.link, dcFilterItem);
  EXPECT_EQ(t.menuText(muteItem), "Unmute Audio");
  EXPECT_EQ(t.menuText(dcFilterItem), "Unapply DC Filter");
  EXPECT_EQ(t.statuses(), (std::vector<std::int32_t>{host.registrations[0].id,
                                                     host.registrations[2].id}));
  EXPECT_EQ(other.menuText(muteItem), "Mute Audio");  // texts are per link
  // Running the item again undoes it; the filter stays on, so its status alone remains.
  t.handler->RunLinkMenuItem(t.link, muteItem);
  EXPECT_EQ(t.menuText(muteItem), "Mute Audio");
  EXPECT_EQ(t.statuses(), (std::vector<std::int32_t>{host.registrations[2].id}));
}

// "Signal Analysis..." has 18 characters and fills the 19 bytes exactly with its terminator.
TEST(LinkMenu, TextFitsTheHostsNineteenBytes) {
  LinkUnderTest t;
  // Switching the filter on selects the longer of its two texts, 17 characters against 15.
  t.handler->RunLinkMenuItem(t.link, dcFilterItem);
  char dest[19];
  t.handler->GetLinkMenuText(t.link, dcFilterItem, dest);
  EXPECT_STREQ(dest, "Unapply DC Filter");
  t.handler->GetHandlerMenuText(nullptr, signalAnalysisItem, dest);
  EXPECT_STREQ(dest, "Signal Analysis...");
}

}  // namespace
