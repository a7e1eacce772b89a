/*
 * Turns a module file's bytes into the names and flags the checks ask about. classifyModuleFile
 * looks only at the file's type and first four bytes, while the two readers that take a path load
 * the whole file and pass it to their FromBytes counterparts. Both parsers read through one Bytes
 * object whose failure flag stays set: a bad read yields zero and parsing goes on until a loop or
 * the final test sees the flag. Names are appended to the caller's result as they are found, so
 * after a false return it may hold part of a table.
 */
#include "host/validate/binary_tables.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace {

// Far above any module of this link type (the sanitized native module is
// under 1 MB), and low enough that the names of the largest file allowed
// fit in memory.
constexpr std::uintmax_t maxModuleFileBytes = 64u << 20;

// A file's bytes, read with bounds: every read past the end fails the whole
// reading instead of wandering off.
class Bytes {
 public:
  explicit Bytes(std::string_view bytes) : data(bytes) {}
  std::size_t size() const { return data.size(); }
  // The subtraction runs only once the offset is known to be inside, so no sum of two values from
  // the file can wrap. With 100 bytes, offset 96 and length 4 pass, length 5 fails, and offset 100
  // with length 0 passes.
  bool has(std::uint64_t offset, std::uint64_t length) const {
    return offset <= data.size() && length <= data.size() - offset;
  }
  // Whether `count` entries of `entrySize` bytes from `offset` lie within.
  bool hasTable(std::uint64_t offset, std::uint64_t count,
                std::uint64_t entrySize) const {
    // Dividing the room left avoids multiplying count by entrySize, which could overflow. With
    // 1000 bytes, offset 100 and entries of 40, 900 / 40 allows 22 entries. An entry size of zero
    // is accepted only for an empty table.
    return offset <= data.size() &&
           (count == 0 ||
            (entrySize != 0 && count <= (data.size() - offset) / entrySize));
  }
  // Reads a little-endian number of at most 8 bytes by shifting in the highest byte first: the
  // bytes 4c 01 give 0x01, then 0x014c. A read out of bounds returns 0, which is also a valid
  // value, so callers have to look at `broken` to tell the two apart.
  std::uint64_t number(std::uint64_t offset, int bytes) {
    if (!has(offset, std::uint64_t(bytes))) {
      fail("its headers or tables lie outside the file");
      return 0;
    }
    std::uint64_t value = 0;
    for (int i = bytes - 1; i >= 0; --i)
      value = (value << 8) |
              static_cast<unsigned char>(data[std::size_t(offset) + std::size_t(i)]);
    return value;
  }
  // A NUL-terminated text that starts at `offset` and ends before `limit`;
  // past maxNameBytes, the text is cut (and marked so) without looking for
  // its end.
  std::string text(std::uint64_t offset, std::uint64_t limit) {
    // An offset at or past the clamped limit skips the loop and ends in the failure below, so
    // callers may pass an unchecked name offset.
    if (limit > data.size()) limit = data.size();
    std::string result;
    for (std::uint64_t at = offset; at < limit; ++at) {
      if (data[std::size_t(at)] == '\0') return result;
      // Tested after the NUL, so a name of exactly 256 bytes is kept whole and only a 257th byte
      // causes the cut.
      if (result.size() == maxNameBytes) return result + cutMark;
      result += data[std::size_t(at)];
    }
    fail("a name runs past the end of its table");
    return result;
  }
  // The first reason given wins: it is where the reading went wrong.
  void fail(const char* why) {
    if (!broken) reason = why;
    broken = true;
  }
  // Nothing resets this once it is set, so one test after a series of reads covers them all.
  bool broken = false;
  std::string reason;

 private:
  // A view, not a copy: the caller's bytes must outlive this object.
  std::string_view data;
};

// Paths are the file system's bytes on Linux and UTF-8 on Windows, whose
// file system is opened by its wide names.
std::filesystem::path filePath(const std::string& path) {
  return std::filesystem::u8path(path);
}

// Returns null on failure; both callers then read errno at once, before another call can change
// it.
std::FILE* openForReading(const std::string& path) {
#ifdef _WIN32
  return _wfopen(filePath(path).c_str(), L"rb");
#else
  return std::fopen(path.c_str(), "rb");
#endif
}

// Reads the whole of a regular file of at most maxModuleFileBytes.
bool loadModuleFile(const std::string& path, std::string& bytes, std::string& error) {
  std::error_code failure;
  // The type is checked before opening because opening a FIFO could block until something writes
  // to it. A path that does not exist is turned away here as well.
  const auto status = std::filesystem::status(filePath(path), failure);
  if (failure || !std::filesystem::is_regular_file(status)) {
    error = "cannot read the file: not a regular file";
    return false;
  }
  const std::uintmax_t size = std::filesystem::file_size(filePath(path), failure);
  if (failure || size > maxModuleFileBytes) {
    error = "the file is larger than " + std::to_string(maxModuleFileBytes >> 20) +
            " MiB, more than any module";
    return false;
  }
  std::FILE* file = openForReading(path);
  if (file == nullptr) {
    error = std::string("cannot read the file: ") + std::strerror(errno);
    return false;
  }
  bytes.clear();
  char block[65536];
  // Reads until fread returns nothing rather than trusting the size taken above, since the file
  // may change in between. The test after each block keeps memory to the limit plus one block.
  for (std::size_t got; (got = std::fread(block, 1, sizeof block, file)) > 0;) {
    bytes.append(block, got);
    if (bytes.size() > maxModuleFileBytes) break;  // it grew while read
  }
  // The stream's error flag has to be read before fclose ends the stream.
  const bool whole = !std::ferror(file) && bytes.size() <= maxModuleFileBytes;
  std::fclose(file);
  if (!whole) error = "cannot read the file";
  return whole;
}

const char* fileTypeName(std::filesystem::file_type type) {
  switch (type) {
    case std::filesystem::file_type::directory:
      return "a directory";
    case std::filesystem::file_type::character:
      return "a character device";
    case std::filesystem::file_type::block:
      return "a block device";
    case std::filesystem::file_type::fifo:
      return "a FIFO";
    case std::filesystem::file_type::socket:
      return "a socket";
    default:
      return "of an unknown type";
  }
}

constexpr std::uint32_t sectionDynamicSymbols = 11;  // SHT_DYNSYM
constexpr int bindingGlobal = 1, bindingWeak = 2;

}  // namespace

// The result starts as unreadable, so the early returns for a failed status, open or read set only
// the reason.
ModuleFileKindAndReason classifyModuleFile(const std::string& path) {
  ModuleFileKindAndReason result;
  std::error_code failure;
  const auto status = std::filesystem::status(filePath(path), failure);
  if (failure) {
    result.reason = "cannot read " + path + ": " + failure.message();
    return result;
  }
  if (!std::filesystem::is_regular_file(status)) {
    result.kind = ModuleFileKind::notRegular;
    result.reason = path + " is not a module: it is " + fileTypeName(status.type()) +
                    ", not a regular file";
    return result;
  }
  std::FILE* file = openForReading(path);
  if (file == nullptr) {
    result.reason = "cannot read " + path + ": " + std::strerror(errno);
    return result;
  }
  // A file shorter than four bytes is no error here: `got` says how many bytes count, and the
  // tests below check it before they trust the contents.
  unsigned char first[4] = {};
  const std::size_t got = std::fread(first, 1, sizeof first, file);
  const bool readError = std::ferror(file) != 0;
  std::fclose(file);
  if (readError) {
    result.reason = "cannot read " + path;
    return result;
  }
  // The literal is in two pieces because a hex escape takes every hex digit that follows: in one
  // piece, the E of ELF would become part of the escape.
  if (got == 4 && std::memcmp(first,
                              "\x7f"
                              "ELF",
                              4) == 0) {
    result.kind = ModuleFileKind::elf;
  } else if (got >= 2 && first[0] == 'M' && first[1] == 'Z') {
    // Two bytes are enough for this answer; whether a PE header really follows is left to
    // readPeTablesFromBytes.
    result.kind = ModuleFileKind::pe;
  } else {
    result.kind = ModuleFileKind::other;
    result.reason =
        path + " is not a module: " +
        (got == 0 ? std::string("it is empty")
                  : std::string("it is neither an ELF shared object (.so) nor "
                                "a Windows DLL (.dll)"));
  }
  return result;
}

bool readElfExports(const std::string& path, ElfExports& exports, std::string& error) {
  std::string bytes;
  return loadModuleFile(path, bytes, error) &&
         readElfExportsFromBytes(bytes, exports, error);
}

bool readElfExportsFromBytes(std::string_view bytes, ElfExports& exports,
                             std::string& error) {
  Bytes file(bytes);
  // Twenty bytes cover the identification, the file type and the machine. The magic bytes 7f 45 4c
  // 46 read as a little-endian number are 0x464c457f.
  if (!file.has(0, 20) || file.number(0, 4) != 0x464c457f) {
    error = "not an ELF file";
    return false;
  }
  const std::uint64_t elfClass = file.number(4, 1);
  if ((elfClass != 1 && elfClass != 2) || file.number(5, 1) != 1) {
    error = "not a little-endian ELF file of 32 or 64 bits";
    return false;
  }
  const bool is64 = elfClass == 2;
  exports.is64 = is64;
  if (file.number(16, 2) != 3) {  // ET_DYN
    error = "not a shared object";
    return false;
  }
  const int word = is64 ? 8 : 4;
  // The header's entry point, program table and section table fields are each one word wide, so
  // the layouts part after byte 24: the section table's offset is at 24 + 2 * 4 = 0x20 for 32 bits
  // and at 24 + 2 * 8 = 0x28 for 64 bits.
  const std::uint64_t sectionTable = file.number(is64 ? 0x28 : 0x20, word);
  const std::uint64_t sectionSize = file.number(is64 ? 0x3a : 0x2e, 2);
  std::uint64_t sectionCount = file.number(is64 ? 0x3c : 0x30, 2);
  // Reads one field of a section header by its position in the header. It does not compare the
  // index with sectionCount; the bounds check in number() is what stops a read outside the file.
  auto section = [&](std::uint64_t index, int field) -> std::uint64_t {
    // Fields: 1 type, 4 offset, 5 size, 6 link, 9 entry size.
    const std::uint64_t base = sectionTable + index * sectionSize;
    static const int offsets64[] = {0, 4, 8, 0x10, 0x18, 0x20, 0x28, 0x2c, 0x30, 0x38};
    static const int offsets32[] = {0, 4, 8, 0x0c, 0x10, 0x14, 0x18, 0x1c, 0x20, 0x24};
    // These are the fields that grow from 4 to 8 bytes in a 64-bit file; type and link stay at 4
    // bytes in both.
    const bool wide = field == 4 || field == 5 || field == 9 || field == 2 || field == 3;
    return file.number(base + std::uint64_t(is64 ? offsets64[field] : offsets32[field]),
                       is64 && wide ? 8 : 4);
  };
  if (sectionCount > 0 || sectionTable != 0) {
    if (sectionSize < std::uint64_t(is64 ? 64 : 40))
      file.fail("its section headers are shorter than an ELF section header");
    // A file of more sections than a header can count keeps the count in
    // the first section's size.
    else if (sectionCount == 0)
      sectionCount = section(0, 5);
    // The count may have come from a field of up to 64 bits, so this check is what bounds the loop
    // below by the file's size.
    if (!file.broken && !file.hasTable(sectionTable, sectionCount, sectionSize))
      file.fail("its section table does not fit in the file");
  }
  bool found = false;
  for (std::uint64_t index = 0; index < sectionCount && !file.broken; ++index) {
    if (section(index, 1) != sectionDynamicSymbols) continue;
    if (found) {
      file.fail("it has more than one dynamic symbol table");
      break;
    }
    found = true;
    const std::uint64_t symbols = section(index, 4);
    const std::uint64_t size = section(index, 5);
    const std::uint64_t entry = section(index, 9);
    const std::uint64_t stringsSection = section(index, 6);
    // The link field names the section that holds the strings. It is checked before it is used as
    // an index into the section table.
    if (stringsSection >= sectionCount) {
      file.fail("its symbols' names are in a section it does not have");
      break;
    }
    const std::uint64_t strings = section(stringsSection, 4);
    const std::uint64_t stringsSize = section(stringsSection, 5);
    // The minimum entry size is that of a symbol, 24 or 16 bytes. It also keeps the loop below
    // moving, since an entry size of zero would never advance `at`.
    if (entry < std::uint64_t(is64 ? 24 : 16) || !file.has(symbols, size) ||
        !file.has(strings, stringsSize)) {
      file.fail("its symbol table or their names lie outside the file");
      break;
    }
    // Entry 0 of a symbol table is reserved and names nothing, so reading starts at the second. A
    // table of 72 bytes with entries of 24 gives the symbols at 24 and 48.
    for (std::uint64_t at = symbols + entry; at + entry <= symbols + size && !file.broken;
         at += entry) {
      const std::uint64_t name = file.number(at, 4);
      // A 64-bit symbol has these bytes right after the name, while a 32-bit one puts value and
      // size first, hence 4 against 12. The high half of info is the binding: 0x12 gives 1,
      // global.
      const std::uint64_t info = file.number(at + (is64 ? 4 : 12), 1);
      const std::uint64_t other = file.number(at + (is64 ? 5 : 13), 1);
      const std::uint64_t sectionIndex = file.number(at + (is64 ? 6 : 14), 2);
      const int binding = int(info >> 4);
      const bool visible = (other & 3) == 0 || (other & 3) == 3;  // default or protected
      // Section index 0 marks a symbol the module needs from elsewhere, not one it defines. Local
      // and hidden symbols cannot be linked to from outside, so they are no exports either.
      if (sectionIndex == 0 || (binding != bindingGlobal && binding != bindingWeak) ||
          !visible)
        continue;
      exports.names.push_back(file.text(strings + name, strings + stringsSize));
    }
  }
  // Tested before `found`, so that a damaged file gets its specific reason even when the damage
  // kept the symbol table from being reached.
  if (file.broken) {
    error = file.reason;
    return false;
  }
  if (!found) {
    error = "it has no dynamic symbol table";
    return false;
  }
  return true;
}

// Linker names must match in full, so "_initialize" is still the module's own; sanitizer names
// match by prefix, so "__asan_init" is not.
bool isToolchainSymbol(const std::string& name) {
  for (const char* own : {"_init", "_fini", "__bss_start", "_edata", "_end"})
    if (name == own) return true;
  for (const char* prefix :
       {"__asan", "__ubsan", "__tsan", "__sanitizer", "__odr_asan", "__lsan"})
    if (name.compare(0, std::strlen(prefix), prefix) == 0) return true;
  return false;
}

bool readPeTables(const std::string& path, PeTables& tables, std::string& error) {
  std::string bytes;
  return loadModuleFile(path, bytes, error) &&
         readPeTablesFromBytes(bytes, tables, error);
}

bool readPeTablesFromBytes(std::string_view bytes, PeTables& tables, std::string& error) {
  Bytes file(bytes);
  // An empty file needs no test of its own: number() returns 0, which is not the MZ value.
  if (file.number(0, 2) != 0x5a4d) {
    error = "not a PE image (no MZ header)";
    return false;
  }
  // The DOS header keeps the offset of the PE signature at 0x3c. The fields read below follow it:
  // 4 bytes of signature, then a 20-byte file header, which puts the optional header at pe + 24.
  const std::uint64_t pe = file.number(0x3c, 4);
  if (file.number(pe, 4) != 0x00004550) {
    error = "not a PE image (no PE signature)";
    return false;
  }
  tables.machine = std::uint32_t(file.number(pe + 4, 2));
  const std::uint64_t sectionCount = file.number(pe + 6, 2);
  const std::uint64_t optionalSize = file.number(pe + 20, 2);
  // 0x2000 is the file header's flag for a DLL.
  tables.isDll = (file.number(pe + 22, 2) & 0x2000) != 0;
  const std::uint64_t optional = pe + 24;
  const std::uint64_t magic = file.number(optional, 2);
  if (magic != 0x10b && magic != 0x20b) {
    error = "an optional header of unknown kind";
    return false;
  }
  tables.isPe32Plus = magic == 0x20b;
  // The 64-bit form widens the four stack and heap sizes by 4 bytes each, which moves the
  // directory count from 92 to 108 and the directories from 96 to 112.
  const std::uint64_t directoryCount =
      file.number(optional + (tables.isPe32Plus ? 108 : 92), 4);
  const std::uint64_t directories = optional + (tables.isPe32Plus ? 112 : 96);
  // The section table starts after the optional header's stated size, which depends on how many
  // directories the file carries.
  const std::uint64_t sectionTable = optional + optionalSize;
  if (!file.hasTable(sectionTable, sectionCount, 40)) {
    error = "its section table does not fit in the file";
    return false;
  }

  // The sections by address, so that finding one is a search rather than a
  // walk of the whole table for every name.
  struct Section {
    std::uint64_t address, end, raw;
  };
  std::vector<Section> sections;
  for (std::uint64_t i = 0; i < sectionCount; ++i) {
    const std::uint64_t header = sectionTable + i * 40;
    const std::uint64_t address = file.number(header + 12, 4);
    // The size in memory and the size in the file can differ either way, so the section is taken
    // to reach as far as the larger one.
    const std::uint64_t extent =
        std::max(file.number(header + 8, 4), file.number(header + 16, 4));
    sections.push_back({address, address + extent, file.number(header + 20, 4)});
  }
  // The binary search in offsetOf needs this order. Being stable, the sort keeps sections of equal
  // address in table order, and the search then picks the last of them.
  std::stable_sort(
      sections.begin(), sections.end(),
      [](const Section& a, const Section& b) { return a.address < b.address; });
  // Turns an address in the loaded image into a file offset. The section before the first one that
  // starts above `rva` is the only candidate: with address 0x1000 and raw offset 0x400, 0x1234
  // becomes 0x234 + 0x400 = 0x634. The offset can still lie past the end of the file, so what is
  // read there needs its own bounds check.
  auto offsetOf = [&](std::uint64_t rva) -> std::uint64_t {
    auto after = std::upper_bound(sections.begin(), sections.end(), rva,
                                  [](std::uint64_t address, const Section& section) {
                                    return address < section.address;
                                  });
    if (after != sections.begin() && rva < std::prev(after)->end)
      return rva - std::prev(after)->address + std::prev(after)->raw;
    file.fail("an address lies in no section");
    return 0;
  };
  // PE names are not gathered in a table with a known end, so the end of the file is the limit.
  // After a failed lookup this reads from offset 0, but the reading has already been marked as
  // failed.
  auto textAt = [&](std::uint64_t rva) { return file.text(offsetOf(rva), file.size()); };

  // Each directory is an address and a size of 4 bytes each: exports at +0 and +4, imports at +8
  // and +12. A size of zero means the image has no such table.
  if (directoryCount > 0 && file.number(directories + 4, 4) != 0) {
    const std::uint64_t exports = offsetOf(file.number(directories, 4));
    tables.exportedFunctions = std::uint32_t(file.number(exports + 20, 4));
    if (tables.exportedFunctions > 0 && !file.broken &&
        !file.hasTable(offsetOf(file.number(exports + 28, 4)), tables.exportedFunctions,
                       4))
      file.fail("its table of exported functions does not fit in the file");
    const std::uint64_t nameCount = file.number(exports + 24, 4);
    const std::uint64_t names = offsetOf(file.number(exports + 32, 4));
    if (!file.broken && !file.hasTable(names, nameCount, 4))
      file.fail("its table of export names does not fit in the file");
    // Names are found through two steps: the table holds 4-byte addresses, and each leads to the
    // text.
    for (std::uint64_t i = 0; i < nameCount && !file.broken; ++i)
      tables.exportNames.push_back(textAt(file.number(names + i * 4, 4)));
  }
  if (directoryCount > 1 && file.number(directories + 12, 4) != 0) {
    // The descriptors end at an empty one; reading past the file ends them too.
    for (std::uint64_t descriptor = offsetOf(file.number(directories + 8, 4));
         !file.broken; descriptor += 20) {
      // A descriptor counts only whole: a name's address read from a cut
      // one would be a name the file has no room for.
      if (!file.hasTable(descriptor, 1, 20)) {
        file.fail("its import descriptors run past the end of the file");
        break;
      }
      const std::uint64_t name = file.number(descriptor + 12, 4);
      // Offset 12 holds the address of the DLL's name and offset 16 that of its import address
      // table; the list ends where both are zero.
      if (name == 0 && file.number(descriptor + 16, 4) == 0) break;
      tables.importedDlls.push_back(textAt(name));
    }
  }
  if (file.broken) {
    error = file.reason;
    return false;
  }
  return true;
}

// With the names a, b and c and `shown` 2, the text is "a, b and 1 more".
std::string listedNames(const std::vector<std::string>& names, std::size_t shown) {
  if (names.empty()) return "none";
  std::string text;
  for (std::size_t i = 0; i < names.size() && i < shown; ++i)
    text += (i == 0 ? "" : ", ") + names[i];
  if (names.size() > shown)
    text += " and " + std::to_string(names.size() - shown) + " more";
  return text;
}

bool isSystemDll(const std::string& name) {
  std::string lower = name;
  // The cast matters: tolower is undefined for negative values, which a plain char above 0x7f can
  // be.
  for (char& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
  for (const char* system : {"kernel32.dll", "user32.dll", "gdi32.dll", "msvcrt.dll",
                             "ucrtbase.dll", "advapi32.dll", "ntdll.dll"})
    if (lower == system) return true;
  // The prefix has 11 characters and the suffix 4, so a length above 15 asks for at least one
  // character between them and keeps the subtraction below from wrapping.
  return lower.compare(0, 11, "api-ms-win-") == 0 && lower.size() > 15 &&
         lower.compare(lower.size() - 4, 4, ".dll") == 0;
}
