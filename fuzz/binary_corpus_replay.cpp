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
#include "fuzz/corpus_replay.h"

int main(int argc, char** argv) {
  return replayCorpus(argc, argv, [](const std::string& bytes, std::string& broken) {
    const std::string summary = binaryTablesSummary(bytes, broken);
    if (!broken.empty()) broken = "broken bound: " + broken;
    char digest[24];
    std::snprintf(digest, sizeof digest, "%016" PRIx64, summaryDigest(summary));
    return std::string(digest);
  });
}
