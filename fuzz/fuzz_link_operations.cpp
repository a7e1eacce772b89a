// libFuzzer target: each input is a sequence of host operations on two
// handlers and their links, played and checked by the operation player.
// A broken promise aborts with the step and what broke.
#include <cstdio>
#include <cstdlib>

#include "host/validate/sequences/operation_player.h"
#include "testing/module_under_test.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const PlayResult result = playOperations(moduleUnderTest(), data, size, PlayOptions{});
  if (!result.ok) {
    std::fprintf(stderr, "broken promise at %s\n", result.failure.c_str());
    std::abort();
  }
  return 0;
}
