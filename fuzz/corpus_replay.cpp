// Plays every input of a fuzz corpus against the module of this build and
// prints one line per input: its name and the digest of everything the host
// saw. An input that breaks a promise fails the run. With --expect, the
// digests are compared with a file of such lines instead, so that every
// build (the DLL under Wine among them) is held to the same outputs.
//
// Usage: zelm_corpus_replay [--expect DIGESTS] CORPUS_DIRECTORY
#include "fuzz/corpus_replay.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "host/validate/sequences/operation_player.h"
#include "testing/module_under_test.h"

namespace {

std::string hex(std::uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "%016" PRIx64, value);
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  const LinkHandlerFactory factory = moduleUnderTest();
  PlayOptions options;
  options.digest = true;
#ifdef _WIN32
  // A message box would wait for a person; the DLL's objects come from its
  // own runtime's heap.
  options.runMessageBoxItems = false;
  options.releaseObjects = false;
#endif

  return replayCorpus(argc, argv, [&](const std::string& bytes, std::string& broken) {
    const PlayResult result =
        playOperations(factory, reinterpret_cast<const std::uint8_t*>(bytes.data()),
                       bytes.size(), options);
    if (!result.ok) broken = "broken promise at " + result.failure;
    return hex(result.digest);
  });
}
