// The few tables of a module file the validator reads itself, with no tool
// at run time: the dynamic symbols an ELF shared object defines, and the
// exports, imports and machine of a PE DLL.
#ifndef ZELM_HOST_VALIDATE_BINARY_TABLES_H
#define ZELM_HOST_VALIDATE_BINARY_TABLES_H

#include <cstdint>
#include <string>
#include <vector>

struct ElfExports {
  std::vector<std::string> names;  // defined global or weak dynamic symbols
  bool is64 = false;
};

// False, with the reason, for a file that is not an ELF shared object whose
// tables lie within it.
bool readElfExports(const std::string& path, ElfExports& exports, std::string& error);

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

// kernel32, user32, gdi32 and the C runtimes Windows brings, in any case.
bool isSystemDll(const std::string& name);

// The names an ELF toolchain and the sanitizer runtimes define in every
// shared object, which are not the module's own.
bool isToolchainSymbol(const std::string& name);

#endif
