// What the tests play of the host: the loaded module, a services object that
// records registrations, and block routines with the host's convention.
#ifndef ZELM_TESTS_HOST_FIXTURE_H
#define ZELM_TESTS_HOST_FIXTURE_H

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "host/hosting/menu_items.h"
#include "host/hosting/recording_host_services.h"
#include "plugin/link_handler.h"
#include "testing/module_under_test.h"
#include "tests/module_handler.h"

// A host routine: the body runs on the block the link hands over.
struct HostRoutine {
  std::function<void(BlockDescriptor*)> body;
  int calls = 0;
  static void ZELM_HOST_MEMBER_CALL call(void* context, BlockDescriptor* block);
  void attachTo(AudioLink* link) { link->SetCallback(this, 0, &HostRoutine::call); }
};

// A routine that writes `values` into the block's first samples.
HostRoutine fillingRoutine(std::vector<double> values);
// A routine that writes `value` into frames × channels samples.
HostRoutine constantRoutine(double value);

// A link of a new handler, attached to a frame count owned by the test.
struct LinkUnderTest {
  explicit LinkUnderTest(std::int32_t frameCount = link_abi::maxFrames);
  LinkUnderTest(const LinkUnderTest&) = delete;
  LinkUnderTest& operator=(const LinkUnderTest&) = delete;

  std::vector<double> copyOut(std::size_t destSize = link_abi::blockSamples,
                              double fill = -7.0);
  std::vector<std::int32_t> statuses();
  std::string menuText(std::int32_t index);

  std::int32_t frames;
  LinkHandler* handler;
  AudioLink* link;
};

#endif
