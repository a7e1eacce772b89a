// What both replays of a committed corpus share: every input read again in
// name order, one line per input (its name and the digest of what the code
// under test made of it), and with --expect the digests compared with a
// committed file of such lines instead, so that every build is held to the
// same results.
//
// Usage of a replay: PROGRAM [--expect DIGESTS] CORPUS_DIRECTORY
#ifndef ZELM_FUZZ_CORPUS_REPLAY_H
#define ZELM_FUZZ_CORPUS_REPLAY_H

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

// The digest of what the code under test made of one input's bytes; a
// promise the input broke goes into `broken`, which fails the replay.
using InputDigest =
    std::function<std::string(const std::string& bytes, std::string& broken)>;

// The whole replay; returns the exit status: 0 when every input kept its
// promises (and, with --expect, its committed digest), 1 when one did not,
// 2 for a usage error or a corpus or digest file that cannot be read.
inline int replayCorpus(int argc, char** argv, const InputDigest& digestOf) {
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
  std::vector<std::filesystem::path> inputs;
  std::error_code listing;
  for (const auto& entry : std::filesystem::directory_iterator(corpus, listing))
    if (entry.is_regular_file()) inputs.push_back(entry.path());
  if (listing || inputs.empty()) {
    std::fprintf(stderr, "no inputs in %s\n", corpus.c_str());
    return 2;
  }
  std::sort(inputs.begin(), inputs.end());

  bool ok = true;
  std::map<std::string, std::string> digests;
  for (const std::filesystem::path& input : inputs) {
    std::ifstream file(input, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(file)),
                            std::istreambuf_iterator<char>());
    const std::string name = input.filename().string();
    std::string broken;
    digests[name] = digestOf(bytes, broken);
    if (!broken.empty()) {
      std::fprintf(stderr, "%s: %s\n", name.c_str(), broken.c_str());
      ok = false;
    }
  }

  if (expectPath.empty()) {
    for (const auto& [name, digest] : digests)
      std::printf("%s %s\n", name.c_str(), digest.c_str());
    return ok ? 0 : 1;
  }
  std::ifstream expectedFile(expectPath);
  if (!expectedFile) {
    std::fprintf(stderr, "cannot read %s\n", expectPath.c_str());
    return 2;
  }
  std::map<std::string, std::string> expected;
  for (std::string line; std::getline(expectedFile, line);) {
    std::istringstream fields(line);
    std::string name, digest;
    if (fields >> name >> digest) expected[name] = digest;
  }
  for (const auto& [name, digest] : digests) {
    const auto found = expected.find(name);
    if (found == expected.end() || found->second != digest) {
      std::fprintf(stderr, "%s: digest %s, committed %s\n", name.c_str(), digest.c_str(),
                   found == expected.end() ? "none" : found->second.c_str());
      ok = false;
    }
  }
  for (const auto& [name, digest] : expected)
    if (digests.count(name) == 0) {
      std::fprintf(stderr, "%s: committed digest for an input that is gone\n",
                   name.c_str());
      ok = false;
    }
  std::printf("%zu inputs replayed, %s\n", digests.size(),
              ok ? "every digest as committed" : "FAILED");
  return ok ? 0 : 1;
}

#endif
