// Plays every input of a fuzz corpus against the module of this build and
// prints one line per input: its name and the digest of everything the host
// saw. An input that breaks a promise fails the run. With --expect, the
// digests are compared with a file of such lines instead, so that every
// build (the DLL under Wine among them) is held to the same outputs.
//
// Usage: zelm_corpus_replay [--expect DIGESTS] CORPUS_DIRECTORY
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

#include "fuzz/corpus_files.h"
#include "host/validate/sequences/operation_player.h"
#include "testing/module_under_test.h"

namespace {

std::string hex(std::uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "%016" PRIx64, value);
  return text;
}

std::map<std::string, std::string> readDigests(const std::string& path, bool& ok) {
  std::map<std::string, std::string> digests;
  std::ifstream file(path);
  ok = bool(file);
  std::string line;
  while (std::getline(file, line)) {
    std::istringstream fields(line);
    std::string name, digest;
    if (fields >> name >> digest) digests[name] = digest;
  }
  return digests;
}

}  // namespace

int main(int argc, char** argv) {
  std::string expectPath, corpus;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument == "--expect" && i + 1 < argc)
      expectPath = argv[++i];
    else
      corpus = argument;
  }
  if (corpus.empty()) {
    std::fprintf(stderr, "usage: %s [--expect DIGESTS] CORPUS_DIRECTORY\n", argv[0]);
    return 2;
  }

  const LinkHandlerFactory factory = moduleUnderTest();
  PlayOptions options;
  options.digest = true;
#ifdef _WIN32
  // A message box would wait for a person; the DLL's objects come from its
  // own runtime's heap.
  options.runMessageBoxItems = false;
  options.releaseObjects = false;
#endif

  const std::vector<std::filesystem::path> inputs = corpusInputs(corpus);
  if (inputs.empty()) return 2;

  bool ok = true;
  std::map<std::string, std::string> digests;
  for (const std::filesystem::path& input : inputs) {
    const std::string bytes = fileBytes(input);
    const PlayResult result =
        playOperations(factory, reinterpret_cast<const std::uint8_t*>(bytes.data()),
                       bytes.size(), options);
    const std::string name = input.filename().string();
    if (!result.ok) {
      std::fprintf(stderr, "%s: broken promise at %s\n", name.c_str(),
                   result.failure.c_str());
      ok = false;
    }
    digests[name] = hex(result.digest);
  }

  if (expectPath.empty()) {
    for (const auto& [name, digest] : digests)
      std::printf("%s %s\n", name.c_str(), digest.c_str());
    return ok ? 0 : 1;
  }
  bool readable = false;
  const std::map<std::string, std::string> expected = readDigests(expectPath, readable);
  if (!readable) {
    std::fprintf(stderr, "cannot read %s\n", expectPath.c_str());
    return 2;
  }
  for (const auto& [name, digest] : digests) {
    auto found = expected.find(name);
    if (found == expected.end()) {
      std::fprintf(stderr, "%s: no digest committed for it\n", name.c_str());
      ok = false;
    } else if (found->second != digest) {
      std::fprintf(stderr, "%s: digest %s, committed %s\n", name.c_str(), digest.c_str(),
                   found->second.c_str());
      ok = false;
    }
  }
  for (const auto& [name, digest] : expected) {
    if (digests.count(name) == 0) {
      std::fprintf(stderr, "%s: committed digest for an input that is gone\n",
                   name.c_str());
      ok = false;
    }
  }
  std::printf("%zu inputs replayed, %s\n", digests.size(),
              ok ? "every digest as committed" : "FAILED");
  return ok ? 0 : 1;
}
