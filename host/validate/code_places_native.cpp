// A return address as the module's file, the nearest function and the
// offset from it. The function is looked up in the file's own symbol table
// where it kept one (a module exports its factory alone, so the dynamic
// symbols name little else), then among its dynamic symbols.
#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "host/validate/hazard_counts.h"
#include "host/validate/symbol_names.h"

namespace {

std::string hexText(std::uintptr_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%lx", static_cast<unsigned long>(value));
  return text;
}

std::string baseName(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

struct LoadedFile {
  std::string path;
  std::uintptr_t bias = 0;  // what the file's addresses are moved by in memory
};

bool loadedFileOf(const void* address, LoadedFile& file) {
  Dl_info info{};
  link_map* map = nullptr;
  if (dladdr1(address, &info, reinterpret_cast<void**>(&map), RTLD_DL_LINKMAP) == 0 ||
      map == nullptr)
    return false;
  // The program itself has no name in its map.
  file.path =
      map->l_name != nullptr && map->l_name[0] != '\0' ? map->l_name : "/proc/self/exe";
  file.bias = map->l_addr;
  return true;
}

std::string programName() {
  char path[4096];
  const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
  if (length <= 0) return "the program";
  path[length] = '\0';
  return baseName(path);
}

bool readAt(int descriptor, void* into, std::size_t size, std::uint64_t at) {
  auto* bytes = static_cast<char*>(into);
  while (size > 0) {
    const ssize_t got = pread(descriptor, bytes, size, static_cast<off_t>(at));
    if (got <= 0) return false;
    bytes += got;
    size -= static_cast<std::size_t>(got);
    at += static_cast<std::uint64_t>(got);
  }
  return true;
}

struct FoundSymbol {
  std::string name;
  std::uintptr_t start = 0;  // the file's address of it
};

// The function of the file's symbol table (or, without one, its dynamic
// symbols) that holds `fileAddress`, or failing that the nearest below it.
bool symbolInFile(const std::string& path, std::uintptr_t fileAddress,
                  FoundSymbol& found) {
  const int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (descriptor < 0) return false;
  bool ok = false;
  ElfW(Ehdr) header;
  if (readAt(descriptor, &header, sizeof header, 0) &&
      std::memcmp(header.e_ident, ELFMAG, SELFMAG) == 0 &&
      header.e_shentsize == sizeof(ElfW(Shdr)) && header.e_shnum > 0 &&
      header.e_shnum < 65535) {
    std::vector<ElfW(Shdr)> sections(header.e_shnum);
    if (readAt(descriptor, sections.data(), sections.size() * sizeof(ElfW(Shdr)),
               header.e_shoff)) {
      for (const unsigned type : {unsigned(SHT_SYMTAB), unsigned(SHT_DYNSYM)}) {
        for (const ElfW(Shdr) & table : sections) {
          if (table.sh_type != type || table.sh_link >= sections.size() ||
              table.sh_entsize != sizeof(ElfW(Sym)) || table.sh_size > (64u << 20))
            continue;
          const ElfW(Shdr)& names = sections[table.sh_link];
          if (names.sh_size > (64u << 20)) continue;
          std::vector<ElfW(Sym)> symbols(table.sh_size / sizeof(ElfW(Sym)));
          std::vector<char> text(names.sh_size + 1, '\0');
          if (!readAt(descriptor, symbols.data(), symbols.size() * sizeof(ElfW(Sym)),
                      table.sh_offset) ||
              !readAt(descriptor, text.data(), names.sh_size, names.sh_offset))
            continue;
          const ElfW(Sym)* best = nullptr;
          for (const ElfW(Sym) & symbol : symbols) {
            if (ELF64_ST_TYPE(symbol.st_info) != STT_FUNC ||
                symbol.st_shndx == SHN_UNDEF || symbol.st_value > fileAddress ||
                symbol.st_name >= names.sh_size)
              continue;
            const bool holds = fileAddress < symbol.st_value + symbol.st_size;
            const bool bestHolds =
                best != nullptr && fileAddress < best->st_value + best->st_size;
            if (best == nullptr || (holds && !bestHolds) ||
                (holds == bestHolds && symbol.st_value > best->st_value))
              best = &symbol;
          }
          if (best != nullptr) {
            found.name = &text[best->st_name];
            found.start = best->st_value;
            ok = true;
            break;
          }
        }
        if (ok) break;
      }
    }
  }
  ::close(descriptor);
  return ok;
}

}  // namespace

std::string codePlaceText(const void* address) {
  LoadedFile file;
  if (!loadedFileOf(address, file))
    return hexText(reinterpret_cast<std::uintptr_t>(address));
  const bool program = file.path == "/proc/self/exe";
  const std::string name = program ? programName() : baseName(file.path);
  const std::uintptr_t fileAddress =
      reinterpret_cast<std::uintptr_t>(address) - file.bias;
  FoundSymbol symbol;
  // A return address may be just past its function's end: looked up a byte
  // before it.
  if (!symbolInFile(file.path, fileAddress - 1, symbol))
    return name + "+" + hexText(fileAddress);
  return name + ": " + readableName(symbol.name) + "+" +
         hexText(fileAddress - symbol.start);
}

bool inSystemLibrary(const void* address) {
  LoadedFile file;
  if (!loadedFileOf(address, file)) return false;
  const std::string name = baseName(file.path);
  for (const char* library :
       {"libc.so", "libstdc++.so", "libgcc_s.so", "libm.so", "libpthread.so", "libdl.so",
        "ld-linux", "libc++.so", "libc++abi.so", "libunwind.so"})
    if (name.compare(0, std::strlen(library), library) == 0) return true;
  return false;
}
