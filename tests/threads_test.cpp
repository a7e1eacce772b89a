// The host's UI thread switches a link while its audio thread runs blocks.
// Run under ThreadSanitizer (the native-tsan preset) this shows the two
// share the link without a data race; in every build it shows that no block
// comes out as a mixture of two states of a switch.
#include <atomic>
#include <thread>

#include "tests/host_fixture.h"

namespace {

TEST(Threads, MenusOnTheUiThreadWhileTheAudioThreadRunsBlocks) {
  LinkUnderTest upstream, t;
  RecordingHostServices host;
  t.handler->Initialize(&host);
  upstream.link->RouteOutput(t.link, 0, 0, nullptr);
  HostRoutine source = constantRoutine(0.5);
  HostRoutine passThrough;
  source.attachTo(upstream.link);
  passThrough.attachTo(t.link);

  std::atomic<bool> uiDone{false};
  std::atomic<int> blocks{0};
  std::thread ui([&] {
    for (int i = 0; i < 100000; ++i) {
      t.handler->RunLinkMenuItem(t.link, i % 3 == 0 ? 0 : 1);
      char text[32];
      t.handler->GetLinkMenuText(t.link, i % 2, text);
      std::int32_t items[3];
      StatusList list{0, items};
      t.link->GetStatus(&list);
      ASSERT_LE(list.count, 2);
    }
    uiDone = true;
  });

  bool consistent = true;
  std::vector<double> dest(512);
  while (!uiDone || blocks < 100) {
    upstream.link->Process();
    t.link->MixInput(0, 0, 0);
    t.link->Process();
    t.link->RouteOutput(nullptr, 0, 0, dest.data());
    ++blocks;
    // Both channels carry the same input and share every switch, so a block
    // treated under one state of each switch has equal channels; unfiltered
    // it is all 0.5 or, muted, all zero.
    for (int frame = 0; frame < 256; ++frame)
      consistent = consistent && dest[2 * frame] == dest[2 * frame + 1];
  }
  ui.join();
  EXPECT_TRUE(consistent);

  // The switches' final state holds from the next block on.
  const bool muted = t.link->isMuted(), filtered = t.link->isFilterOn();
  upstream.link->Process();
  t.link->MixInput(0, 0, 0);
  t.link->Process();
  t.link->RouteOutput(nullptr, 0, 0, dest.data());
  if (!filtered) {
    EXPECT_EQ(dest, std::vector<double>(512, muted ? 0.0 : 0.5));
  }
}

}  // namespace
