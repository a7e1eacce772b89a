// What linkhost's tests share: a directory of its own for each test, and
// whole files as text, to write inputs and compare outputs.
#ifndef ZELM_TESTS_LINKHOST_WORK_DIRECTORY_H
#define ZELM_TESTS_LINKHOST_WORK_DIRECTORY_H

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

// Each test works in a new directory under the build's test folder, removed
// afterwards even when a test took its write permission away.
class InWorkDirectory : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = std::string(LINKHOST_TEST_WORK_DIR) + "/test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    directory = pattern;
  }
  void TearDown() override {
    namespace fs = std::filesystem;
    std::error_code ignored;
    fs::permissions(directory, fs::perms::owner_all, fs::perm_options::add, ignored);
    fs::remove_all(directory, ignored);
  }

  std::string path(const std::string& name) const { return directory + "/" + name; }

  // The names in the directory, sorted.
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(directory))
      names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  std::string directory;
};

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
