// Whole files as text, for the tests to write inputs and compare outputs.
#ifndef ZELM_TESTS_LINKHOST_FILE_CONTENTS_H
#define ZELM_TESTS_LINKHOST_FILE_CONTENTS_H

#include <fstream>
#include <sstream>
#include <string>

// Empty for a file that cannot be read.
inline std::string contents(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

inline void writeText(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

#endif
