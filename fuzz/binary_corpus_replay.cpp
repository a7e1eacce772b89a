// Reads every input of the binary readers' corpus again and prints one line
// per input: its name and the digest of what the ELF and PE readers made of
// it. An input that breaks a bound fails the run. With --expect, the digests
// are compared with a file of such lines instead, on every build.
//
// Usage: zelm_binary_corpus_replay [--expect DIGESTS] CORPUS_DIRECTORY
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "fuzz/binary_tables_summary.h"
#include "fuzz/corpus_files.h"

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
  const std::vector<std::filesystem::path> inputs = corpusInputs(corpus);
  if (inputs.empty()) return 2;

  bool ok = true;
  std::map<std::string, std::string> digests;
  for (const std::filesystem::path& input : inputs) {
    const std::string bytes = fileBytes(input);
    std::string broken;
    const std::string summary = binaryTablesSummary(bytes, broken);
    const std::string name = input.filename().string();
    if (!broken.empty()) {
      std::fprintf(stderr, "%s: broken bound: %s\n", name.c_str(), broken.c_str());
      ok = false;
    }
    char digest[24];
    std::snprintf(digest, sizeof digest, "%016" PRIx64, summaryDigest(summary));
    digests[name] = digest;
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
