// The inputs of a committed corpus, as both replays read them.
#ifndef ZELM_FUZZ_CORPUS_FILES_H
#define ZELM_FUZZ_CORPUS_FILES_H

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

// The regular files of `corpus`, in name order; empty, said on standard
// error, when there are none.
inline std::vector<std::filesystem::path> corpusInputs(const std::string& corpus) {
  std::vector<std::filesystem::path> inputs;
  std::error_code listing;
  for (const auto& entry : std::filesystem::directory_iterator(corpus, listing))
    if (entry.is_regular_file()) inputs.push_back(entry.path());
  if (listing || inputs.empty()) {
    std::fprintf(stderr, "no inputs in %s\n", corpus.c_str());
    return {};
  }
  std::sort(inputs.begin(), inputs.end());
  return inputs;
}

inline std::string fileBytes(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(file)),
                     std::istreambuf_iterator<char>());
}

#endif
