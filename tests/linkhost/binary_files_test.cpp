// linkhost validate on files that are no module, and on crafted ones: what
// is not a regular file, or neither ELF nor PE, is a usage error before
// anything reads it; tables crafted to make the readers walk, keep or print
// without end end in a failed check, quickly, in little memory, with short
// reports.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/linkhost/run_program.h"
#include "tests/linkhost/work_directory.h"

namespace {

// A sanitizer reserves terabytes of address space: a limit on it cannot
// apply to such a build.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool addressSpaceCanBeLimited = false;
#else
constexpr bool addressSpaceCanBeLimited = true;
#endif

// Little-endian fields written into a growing file image.
class Image {
 public:
  explicit Image(std::size_t size) : bytes(size, '\0') {}
  void put(std::size_t offset, std::uint64_t value, int width) {
    if (bytes.size() < offset + std::size_t(width))
      bytes.resize(offset + std::size_t(width));
    for (int i = 0; i < width; ++i)
      bytes[offset + std::size_t(i)] = char(value >> (8 * i));
  }
  void fill(std::size_t offset, std::size_t count, char value) {
    if (bytes.size() < offset + count) bytes.resize(offset + count);
    std::memset(&bytes[offset], value, count);
  }
  std::string bytes;
};

constexpr std::size_t longNameBytes = 32768;

// A 32-bit ELF shared object whose one dynamic symbol table defines
// `symbols` global functions, the k-th named by the tail of one run of
// `longNameBytes` letters from its k-th byte on. The section table holds
// `sections` entries of `sectionEntrySize` bytes, of which the first two
// (the symbols, their names) are written.
std::string craftedElf(std::uint32_t sections, std::uint16_t sectionEntrySize,
                       std::uint32_t symbols) {
  const std::size_t sectionTable = 52, symbolTable = sectionTable + 2 * 40;
  const std::size_t symbolBytes = 16 * (std::size_t(symbols) + 1);
  const std::size_t names = symbolTable + symbolBytes;
  Image elf(names + longNameBytes + 2);
  elf.put(0, 0x464c457f, 4);
  elf.put(4, 1, 1);  // 32-bit
  elf.put(5, 1, 1);  // little-endian
  elf.put(6, 1, 1);
  elf.put(16, 3, 2);  // a shared object
  elf.put(18, 3, 2);  // i386
  elf.put(20, 1, 4);
  elf.put(32, sectionTable, 4);
  elf.put(40, 52, 2);
  elf.put(46, sectionEntrySize, 2);
  elf.put(48, sections, 2);
  elf.put(sectionTable + 4, 11, 4);  // the dynamic symbols
  elf.put(sectionTable + 16, symbolTable, 4);
  elf.put(sectionTable + 20, symbolBytes, 4);
  elf.put(sectionTable + 24, 1, 4);  // their names' section
  elf.put(sectionTable + 36, 16, 4);
  elf.put(sectionTable + 40 + 4, 3, 4);  // the names
  elf.put(sectionTable + 40 + 16, names, 4);
  elf.put(sectionTable + 40 + 20, longNameBytes + 2, 4);
  for (std::uint32_t k = 1; k <= symbols; ++k) {
    const std::size_t symbol = symbolTable + 16 * std::size_t(k);
    elf.put(symbol, 1 + (k - 1) % longNameBytes, 4);
    elf.put(symbol + 12, 0x12, 1);  // global, a function
    elf.put(symbol + 14, 1, 2);     // defined
  }
  elf.fill(names + 1, longNameBytes, 'a');
  return elf.bytes;
}

// A 32-bit PE DLL that exports `exports` names, the k-th the tail of one
// run of `longNameBytes` letters from its k-th byte on. Its section table
// declares `sections` sections; the last of `writtenSections` maps the
// whole file (at 0x10000000), those before it map nothing of the file.
std::string craftedPe(std::uint32_t sections, std::uint32_t writtenSections,
                      std::uint32_t exports) {
  const std::size_t pe = 0x40, optional = pe + 24, sectionTable = optional + 224;
  const std::size_t exportDirectory = sectionTable + 40 * std::size_t(writtenSections);
  const std::size_t nameTable = exportDirectory + 40;
  const std::size_t names = nameTable + 4 * std::size_t(exports);
  const std::uint64_t base = 0x10000000;
  Image dll(names + longNameBytes + 1);
  dll.put(0, 0x5a4d, 2);
  dll.put(0x3c, pe, 4);
  dll.put(pe, 0x00004550, 4);
  dll.put(pe + 4, 0x14c, 2);
  dll.put(pe + 6, sections, 2);
  dll.put(pe + 20, 224, 2);
  dll.put(pe + 22, 0x2102, 2);  // an executable 32-bit DLL
  dll.put(optional, 0x10b, 2);
  dll.put(optional + 92, 16, 4);
  dll.put(optional + 96, base + exportDirectory, 4);
  dll.put(optional + 100, 40 + 4 * exports, 4);
  for (std::uint32_t i = 0; i + 1 < writtenSections; ++i) {
    const std::size_t header = sectionTable + 40 * std::size_t(i);
    dll.put(header + 8, 0x1000, 4);
    dll.put(header + 12, 0x1000 * std::uint64_t(i + 1), 4);
  }
  const std::size_t mapping = sectionTable + 40 * std::size_t(writtenSections - 1);
  dll.put(mapping + 8, dll.bytes.size(), 4);
  dll.put(mapping + 12, base, 4);
  dll.put(mapping + 16, dll.bytes.size(), 4);
  dll.put(exportDirectory + 20, exports, 4);
  dll.put(exportDirectory + 24, exports, 4);
  dll.put(exportDirectory + 28, base + nameTable, 4);  // the addresses: any 4 bytes each
  dll.put(exportDirectory + 32, base + nameTable, 4);
  for (std::uint32_t k = 0; k < exports; ++k)
    dll.put(nameTable + 4 * std::size_t(k), base + names + k % longNameBytes, 4);
  dll.fill(names, longNameBytes, 'a');
  return dll.bytes;
}

class BinaryFiles : public InWorkDirectory {
 protected:
  // linkhost validate MODULE ARGUMENTS..., ended after 20 s and, where the
  // build allows it, in 3 GB of address space.
  ProgramResult validate(const std::string& module, std::vector<std::string> arguments) {
    const std::string limit = addressSpaceCanBeLimited ? "ulimit -v 3000000; " : "";
    std::vector<std::string> command = {
        "/bin/bash",   "-c",       limit + "exec timeout -s KILL 20 \"$0\" \"$@\"",
        LINKHOST_PATH, "validate", module};
    command.insert(command.end(), arguments.begin(), arguments.end());
    return runProgram(command, directory);
  }
};

TEST_F(BinaryFiles, CraftedTablesFailTheBinaryChecksWithShortReports) {
  struct Case {
    const char* name;
    std::string bytes;
    const char* failedCheck;
    const char* inDetail;  // a part of the failed check's detail
  };
  const Case cases[] = {
      {"sections-past-the-end.so", craftedElf(32768, 40, 16384), "binary.elf-tables",
       "section"},
      {"sections-on-one-another.so", craftedElf(32768, 0, 16384), "binary.elf-tables",
       "section"},
      {"long-names.so", craftedElf(2, 40, 16384), "binary.only-the-factory-exported",
       "and 16352 more"},
      {"sections-past-the-end.dll", craftedPe(65535, 1, 65536), "binary.pe-tables",
       "section"},
      {"many-sections-many-names.dll", craftedPe(65535, 65535, 65536),
       "binary.one-undecorated-export", "65536 exported: "},
  };
  for (const Case& crafted : cases) {
    SCOPED_TRACE(crafted.name);
    writeText(path(crafted.name), crafted.bytes);
    ASSERT_LT(crafted.bytes.size(), 4u << 20);
    const auto started = std::chrono::steady_clock::now();
    const ProgramResult result =
        validate(crafted.name, {"--only", "binary*", "--json-file", "report.json"});
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    EXPECT_EQ(result.status, 1) << result.err.substr(0, 2000);
    EXPECT_LT(seconds, 20);
    EXPECT_LT(result.out.size(), 1u << 20);
    EXPECT_LT(result.err.size(), 1u << 20);
    const std::string json = contents(path("report.json"));
    EXPECT_LT(json.size(), 1u << 20);
    EXPECT_NE(json.find("\"failed\": "), std::string::npos) << json.substr(0, 2000);
    const std::string failedLine = std::string("fail  ") + crafted.failedCheck + ": ";
    const std::size_t failed = result.out.find(failedLine);
    if (failed == std::string::npos) {
      ADD_FAILURE() << "no " << failedLine << "in " << result.out.substr(0, 4000);
      continue;
    }
    const std::string detail =
        result.out.substr(failed, result.out.find('\n', failed) - failed);
    EXPECT_NE(detail.find(crafted.inDetail), std::string::npos) << detail;
    // A name is cut and says so; a detail names a few dozen of them.
    EXPECT_LT(detail.size(), 16384u) << detail.substr(0, 2000);
    std::remove(path("report.json").c_str());
    std::remove(path(crafted.name).c_str());
  }
}

TEST_F(BinaryFiles, LongNamesAreCutAndMarked) {
  writeText(path("long-names.so"), craftedElf(2, 40, 3));
  const ProgramResult result = validate("long-names.so", {"--only", "binary*"});
  EXPECT_EQ(result.status, 1) << result.err;
  const std::string cut = std::string(256, 'a') + "...(cut)";
  EXPECT_NE(result.out.find("got " + cut + ", " + cut + ", " + cut + "\n"),
            std::string::npos)
      << result.out;
}

// What is not a regular file is refused in one line before anything opens
// it: a FIFO would block the opening, a device give bytes for ever.
TEST_F(BinaryFiles, WhatIsNotARegularFileIsAUsageError) {
  ASSERT_EQ(mkfifo(path("fifo.so").c_str(), 0600), 0);
  ASSERT_EQ(mkdir(path("directory.so").c_str(), 0700), 0);
  const bool devices = mknod(path("zero.so").c_str(), S_IFCHR | 0600, makedev(1, 5)) == 0;
  std::filesystem::create_symlink("fifo.so", path("link-to-fifo.so"));
  const int listening = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string socketPath = path("socket.so");
  ASSERT_LT(socketPath.size(), sizeof address.sun_path);
  std::strcpy(address.sun_path, socketPath.c_str());
  ASSERT_EQ(bind(listening, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

  struct Case {
    const char* module;
    const char* says;
  };
  std::vector<Case> cases = {
      {"fifo.so",
       "linkhost: fifo.so is not a module: it is a FIFO, not a regular file\n"},
      {"link-to-fifo.so",
       "linkhost: link-to-fifo.so is not a module: it is a FIFO, not a regular file\n"},
      {"directory.so",
       "linkhost: directory.so is not a module: it is a directory, not a regular file\n"},
      {"socket.so",
       "linkhost: socket.so is not a module: it is a socket, not a regular file\n"},
  };
  if (devices)
    cases.push_back({"zero.so",
                     "linkhost: zero.so is not a module: it is a character device, not a "
                     "regular file\n"});
  for (const Case& notRegular : cases) {
    SCOPED_TRACE(notRegular.module);
    const ProgramResult result = validate(notRegular.module, {"--only", "binary*"});
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, notRegular.says);
  }
  close(listening);
  if (!devices) GTEST_SKIP() << "no device node can be made here";
}

TEST_F(BinaryFiles, AFileNeitherElfNorPeIsNotAModule) {
  writeText(path("notes.txt"), "A text file, not a module.\n");
  writeText(path("notes.dll"), "A text file named as a DLL.\n");
  writeText(path("empty.so"), "");
  writeText(path("broken.so"), std::string("\x7f"
                                           "ELF\x01\x01\x01",
                                           7) +
                                   std::string(40, 'x'));
  const char* notAModule =
      " is not a module: it is neither an ELF shared object (.so) nor a Windows DLL "
      "(.dll)\n";
  struct Case {
    const char* module;
    int status;
    std::string says;  // on standard error
  };
  const Case cases[] = {
      {"notes.txt", 2, std::string("linkhost: notes.txt") + notAModule},
      {"notes.dll", 2, std::string("linkhost: notes.dll") + notAModule},
      {"empty.so", 2, "linkhost: empty.so is not a module: it is empty\n"},
      {"missing.so", 2, "linkhost: cannot read missing.so: No such file or directory\n"},
      // The right first bytes and broken tables: a module that fails its checks.
      {"broken.so", 1, ""},
  };
  for (const Case& file : cases) {
    SCOPED_TRACE(file.module);
    // Every group: nothing loads a module that is none.
    const ProgramResult result = validate(file.module, {"--strictness", "1"});
    EXPECT_EQ(result.status, file.status) << result.out;
    if (file.status == 2) {
      EXPECT_EQ(result.out, "");
      EXPECT_EQ(result.err, file.says);
    } else {
      EXPECT_NE(result.out.find("fail  binary.elf-tables: "), std::string::npos)
          << result.out;
    }
  }
}

}  // namespace
