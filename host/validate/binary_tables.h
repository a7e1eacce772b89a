// The few tables of a module file the validator reads itself, with no tool
// at run time: the dynamic symbols an ELF shared object defines, and the
// exports, imports and machine of a PE DLL. The files are untrusted: every
// table is bounded by the file's own size, and every name is cut.
#ifndef ZELM_HOST_VALIDATE_BINARY_TABLES_H
#define ZELM_HOST_VALIDATE_BINARY_TABLES_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// What a file given as a module is, by its type (symlinks followed) and
// its first bytes; a FIFO or a device is never opened.
enum class ModuleFileKind { elf, pe, other, notRegular, unreadable };
struct ModuleFileKindAndReason {
  ModuleFileKind kind = ModuleFileKind::unreadable;
  // For every kind but elf and pe, one line for the user that names the
  // file as `path` does, e.g. "notes.txt is not a module: ...".
  std::string reason;
};
ModuleFileKindAndReason classifyModuleFile(const std::string& path);

// A name longer than this is kept as its first maxNameBytes bytes and
// cutMark.
constexpr std::size_t maxNameBytes = 256;
constexpr const char* cutMark = "...(cut)";

struct ElfExports {
  std::vector<std::string> names;  // defined global or weak dynamic symbols
  bool is64 = false;
};

// False, with the reason, for a file that is not an ELF shared object whose
// tables lie within it.
bool readElfExports(const std::string& path, ElfExports& exports, std::string& error);
bool readElfExportsFromBytes(std::string_view bytes, ElfExports& exports,
                             std::string& error);

struct PeTables {
  std::uint32_t machine = 0;  // 0x14c for i386
  bool isDll = false;
  bool isPe32Plus = false;
  std::uint32_t exportedFunctions = 0;  // names and bare ordinals alike
  std::vector<std::string> exportNames;
  std::vector<std::string> importedDlls;
};

// False, with the reason, for a file that is not a PE image whose tables
// lie within it.
bool readPeTables(const std::string& path, PeTables& tables, std::string& error);
bool readPeTablesFromBytes(std::string_view bytes, PeTables& tables, std::string& error);

// Names for a report's detail: "none", or the first `shown` joined by ", "
// and, when there are more, "and N more".
std::string listedNames(const std::vector<std::string>& names, std::size_t shown = 32);

// kernel32, user32, gdi32 and the C runtimes Windows brings, in any case.
bool isSystemDll(const std::string& name);

// The names an ELF toolchain and the sanitizer runtimes define in every
// shared object, which are not the module's own.
bool isToolchainSymbol(const std::string& name);

#endif
