/*
 * Plays the host against the module's link: routines fill the block the link hands them, and a
 * wrapper creates a link, attaches a frame count and returns its output, statuses and menu text as
 * plain values to compare.
 */
#include "tests/host_fixture.h"

#include <cstdlib>

void ZELM_HOST_MEMBER_CALL HostRoutine::call(void* context, BlockDescriptor* block) {
  auto* routine = static_cast<HostRoutine*>(context);
  ++routine->calls;
  if (routine->body) routine->body(block);
}

HostRoutine fillingRoutine(std::vector<double> values) {
  HostRoutine routine;
  routine.body = [values](BlockDescriptor* block) {
    for (std::size_t i = 0; i < values.size(); ++i) block->buffers[0][i] = values[i];
  };
  return routine;
}

HostRoutine constantRoutine(double value) {
  HostRoutine routine;
  routine.body = [value](BlockDescriptor* block) {
    const std::int32_t count = block->frames * block->channelCounts[0];
    for (std::int32_t i = 0; i < count; ++i) block->buffers[0][i] = value;
  };
  return routine;
}

LinkUnderTest::LinkUnderTest(std::int32_t frameCount)
    : frames(frameCount), handler(moduleHandler()), link(handler->CreateLink()) {
  // Without a link the next line would dereference null, so the whole test program ends here.
  if (link == nullptr) std::abort();
  link->AttachFrameCount(&frames);
}

std::vector<double> LinkUnderTest::copyOut(std::size_t destSize, double fill) {
  std::vector<double> dest(destSize, fill);
  link->RouteOutput(nullptr, 0, 0, dest.data());
  return dest;
}

std::vector<std::int32_t> LinkUnderTest::statuses() {
  std::int32_t items[8] = {};
  // There is room for 8 statuses, and the count the link leaves in the list decides how many are
  // returned.
  StatusList list{0, items};
  EXPECT_EQ(link->GetStatus(&list), &list);
  return std::vector<std::int32_t>(items, items + list.count);
}

std::string LinkUnderTest::menuText(std::int32_t index) {
  char text[32] = {};
  handler->GetLinkMenuText(link, index, text);
  return text;
}
