#include "host/validate/binary_tables.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <fstream>
#include <iterator>

namespace {

// A file's bytes, read with bounds: every read past the end fails the whole
// reading instead of wandering off.
class Bytes {
 public:
  bool load(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) return false;
    data.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    return true;
  }
  std::size_t size() const { return data.size(); }
  bool has(std::uint64_t offset, std::uint64_t length) const {
    return offset <= data.size() && length <= data.size() - offset;
  }
  std::uint64_t number(std::uint64_t offset, int bytes) {
    if (!has(offset, std::uint64_t(bytes))) {
      broken = true;
      return 0;
    }
    std::uint64_t value = 0;
    for (int i = bytes - 1; i >= 0; --i)
      value = (value << 8) |
              static_cast<unsigned char>(data[std::size_t(offset) + std::size_t(i)]);
    return value;
  }
  // A NUL-terminated text that starts at `offset` and ends before `limit`.
  std::string text(std::uint64_t offset, std::uint64_t limit) {
    if (limit > data.size()) limit = data.size();
    std::string result;
    for (std::uint64_t at = offset; at < limit; ++at) {
      if (data[std::size_t(at)] == '\0') return result;
      result += data[std::size_t(at)];
    }
    broken = true;
    return result;
  }
  bool broken = false;

 private:
  std::string data;
};

constexpr std::uint32_t sectionDynamicSymbols = 11;  // SHT_DYNSYM
constexpr int bindingGlobal = 1, bindingWeak = 2;

}  // namespace

bool readElfExports(const std::string& path, ElfExports& exports, std::string& error) {
  Bytes file;
  if (!file.load(path)) {
    error = "cannot read the file";
    return false;
  }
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
  const std::uint64_t sectionTable = file.number(is64 ? 0x28 : 0x20, word);
  const std::uint64_t sectionSize = file.number(is64 ? 0x3a : 0x2e, 2);
  const std::uint64_t sectionCount = file.number(is64 ? 0x3c : 0x30, 2);
  auto section = [&](std::uint64_t index, int field) -> std::uint64_t {
    // Fields: 1 type, 4 offset, 5 size, 6 link, 9 entry size.
    const std::uint64_t base = sectionTable + index * sectionSize;
    static const int offsets64[] = {0, 4, 8, 0x10, 0x18, 0x20, 0x28, 0x2c, 0x30, 0x38};
    static const int offsets32[] = {0, 4, 8, 0x0c, 0x10, 0x14, 0x18, 0x1c, 0x20, 0x24};
    const bool wide = field == 4 || field == 5 || field == 9 || field == 2 || field == 3;
    return file.number(base + std::uint64_t(is64 ? offsets64[field] : offsets32[field]),
                       is64 && wide ? 8 : 4);
  };
  bool found = false;
  for (std::uint64_t index = 0; index < sectionCount && !file.broken; ++index) {
    if (section(index, 1) != sectionDynamicSymbols) continue;
    found = true;
    const std::uint64_t symbols = section(index, 4);
    const std::uint64_t size = section(index, 5);
    const std::uint64_t entry = section(index, 9);
    const std::uint64_t strings = section(section(index, 6), 4);
    const std::uint64_t stringsEnd = strings + section(section(index, 6), 5);
    if (entry == 0 || !file.has(symbols, size)) {
      file.broken = true;
      break;
    }
    for (std::uint64_t at = symbols + entry; at + entry <= symbols + size; at += entry) {
      const std::uint64_t name = file.number(at, 4);
      const std::uint64_t info = file.number(at + (is64 ? 4 : 12), 1);
      const std::uint64_t other = file.number(at + (is64 ? 5 : 13), 1);
      const std::uint64_t sectionIndex = file.number(at + (is64 ? 6 : 14), 2);
      const int binding = int(info >> 4);
      const bool visible = (other & 3) == 0 || (other & 3) == 3;  // default or protected
      if (sectionIndex == 0 || (binding != bindingGlobal && binding != bindingWeak) ||
          !visible)
        continue;
      exports.names.push_back(file.text(strings + name, stringsEnd));
    }
  }
  if (file.broken) {
    error = "its section or symbol tables lie outside the file";
    return false;
  }
  if (!found) {
    error = "it has no dynamic symbol table";
    return false;
  }
  return true;
}

bool isToolchainSymbol(const std::string& name) {
  for (const char* own : {"_init", "_fini", "__bss_start", "_edata", "_end"})
    if (name == own) return true;
  for (const char* prefix :
       {"__asan", "__ubsan", "__tsan", "__sanitizer", "__odr_asan", "__lsan"})
    if (name.compare(0, std::strlen(prefix), prefix) == 0) return true;
  return false;
}

bool readPeTables(const std::string& path, PeTables& tables, std::string& error) {
  Bytes file;
  if (!file.load(path)) {
    error = "cannot read the file";
    return false;
  }
  if (file.number(0, 2) != 0x5a4d) {
    error = "not a PE image (no MZ header)";
    return false;
  }
  const std::uint64_t pe = file.number(0x3c, 4);
  if (file.number(pe, 4) != 0x00004550) {
    error = "not a PE image (no PE signature)";
    return false;
  }
  tables.machine = std::uint32_t(file.number(pe + 4, 2));
  const std::uint64_t sectionCount = file.number(pe + 6, 2);
  const std::uint64_t optionalSize = file.number(pe + 20, 2);
  tables.isDll = (file.number(pe + 22, 2) & 0x2000) != 0;
  const std::uint64_t optional = pe + 24;
  const std::uint64_t magic = file.number(optional, 2);
  if (magic != 0x10b && magic != 0x20b) {
    error = "an optional header of unknown kind";
    return false;
  }
  tables.isPe32Plus = magic == 0x20b;
  const std::uint64_t directoryCount =
      file.number(optional + (tables.isPe32Plus ? 108 : 92), 4);
  const std::uint64_t directories = optional + (tables.isPe32Plus ? 112 : 96);
  const std::uint64_t sections = optional + optionalSize;
  auto offsetOf = [&](std::uint64_t rva) -> std::uint64_t {
    for (std::uint64_t i = 0; i < sectionCount; ++i) {
      const std::uint64_t header = sections + i * 40;
      const std::uint64_t virtualSize = file.number(header + 8, 4);
      const std::uint64_t address = file.number(header + 12, 4);
      const std::uint64_t rawSize = file.number(header + 16, 4);
      const std::uint64_t raw = file.number(header + 20, 4);
      if (rva >= address && rva < address + std::max(virtualSize, rawSize))
        return rva - address + raw;
    }
    file.broken = true;
    return 0;
  };
  auto textAt = [&](std::uint64_t rva) { return file.text(offsetOf(rva), file.size()); };

  if (directoryCount > 0 && file.number(directories + 4, 4) != 0) {
    const std::uint64_t exports = offsetOf(file.number(directories, 4));
    tables.exportedFunctions = std::uint32_t(file.number(exports + 20, 4));
    const std::uint64_t nameCount = file.number(exports + 24, 4);
    const std::uint64_t names = offsetOf(file.number(exports + 32, 4));
    for (std::uint64_t i = 0; i < nameCount && i < 65536 && !file.broken; ++i)
      tables.exportNames.push_back(textAt(file.number(names + i * 4, 4)));
  }
  if (directoryCount > 1 && file.number(directories + 12, 4) != 0) {
    std::uint64_t descriptor = offsetOf(file.number(directories + 8, 4));
    for (int i = 0; i < 4096 && !file.broken; ++i, descriptor += 20) {
      const std::uint64_t name = file.number(descriptor + 12, 4);
      if (name == 0 && file.number(descriptor + 16, 4) == 0) break;
      tables.importedDlls.push_back(textAt(name));
    }
  }
  if (file.broken) {
    error = "its headers or tables lie outside the file";
    return false;
  }
  return true;
}

bool isSystemDll(const std::string& name) {
  std::string lower = name;
  for (char& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
  for (const char* system : {"kernel32.dll", "user32.dll", "gdi32.dll", "msvcrt.dll",
                             "ucrtbase.dll", "advapi32.dll", "ntdll.dll"})
    if (lower == system) return true;
  return lower.compare(0, 11, "api-ms-win-") == 0 && lower.size() > 15 &&
         lower.compare(lower.size() - 4, 4, ".dll") == 0;
}
