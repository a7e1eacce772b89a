// A return address in a DLL as the DLL's file, the function that holds it
// with the offset from it, and the offset from the DLL's base. The function
// is named from the file's COFF symbol table where the linker kept one;
// else the nearest export below it in the same section stands for it, and
// failing that the section.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "host/hosting/windows_text.h"
#include "host/validate/hazard_counts.h"
#include "host/validate/symbol_names.h"

namespace {

std::string hexText(std::uintptr_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%lx", static_cast<unsigned long>(value));
  return text;
}

std::string lowerCase(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

HMODULE moduleHolding(const void* address) {
  HMODULE module = nullptr;
  if (!GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                              GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                          static_cast<LPCSTR>(address), &module))
    return nullptr;
  return module;
}

// In UTF-8, whatever the code page: a module's folder may have any name.
std::string modulePath(HMODULE module) {
  wchar_t path[MAX_PATH] = {};
  const DWORD length = GetModuleFileNameW(module, path, MAX_PATH);
  return length == 0 || length >= MAX_PATH ? "" : utf8FromWide(path, int(length));
}

std::string baseName(const std::string& path) {
  const std::size_t slash = path.find_last_of("\\/");
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

const IMAGE_NT_HEADERS32* headersOf(const BYTE* base) {
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
  if (dos->e_magic != IMAGE_DOS_SIGNATURE) return nullptr;
  const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS32*>(base + dos->e_lfanew);
  return nt->Signature == IMAGE_NT_SIGNATURE &&
                 nt->OptionalHeader.Magic == IMAGE_NT_OPTIONAL_HDR32_MAGIC
             ? nt
             : nullptr;
}

const IMAGE_SECTION_HEADER* sectionHolding(const IMAGE_NT_HEADERS32* nt, DWORD rva) {
  const IMAGE_SECTION_HEADER* section = IMAGE_FIRST_SECTION(nt);
  for (WORD i = 0; i < nt->FileHeader.NumberOfSections; ++i, ++section) {
    const DWORD size = section->Misc.VirtualSize != 0 ? section->Misc.VirtualSize
                                                      : section->SizeOfRawData;
    if (rva >= section->VirtualAddress && rva - section->VirtualAddress < size)
      return section;
  }
  return nullptr;
}

// The named export nearest below `rva` within [from, rva], if any.
bool nearestExport(const BYTE* base, const IMAGE_NT_HEADERS32* nt, DWORD from, DWORD rva,
                   std::string& name, DWORD& start) {
  const IMAGE_DATA_DIRECTORY& directory =
      nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
  if (directory.VirtualAddress == 0 || directory.Size == 0) return false;
  const auto* exports =
      reinterpret_cast<const IMAGE_EXPORT_DIRECTORY*>(base + directory.VirtualAddress);
  const auto* functions =
      reinterpret_cast<const DWORD*>(base + exports->AddressOfFunctions);
  const auto* names = reinterpret_cast<const DWORD*>(base + exports->AddressOfNames);
  const auto* ordinals =
      reinterpret_cast<const WORD*>(base + exports->AddressOfNameOrdinals);
  bool found = false;
  for (DWORD i = 0; i < exports->NumberOfNames; ++i) {
    if (ordinals[i] >= exports->NumberOfFunctions) continue;
    const DWORD function = functions[ordinals[i]];
    // A forwarded export names another DLL's function, and lies in the directory.
    if (function >= directory.VirtualAddress &&
        function - directory.VirtualAddress < directory.Size)
      continue;
    if (function < from || function > rva || (found && function <= start)) continue;
    found = true;
    start = function;
    name = reinterpret_cast<const char*>(base + names[i]);
  }
  return found;
}

bool readAt(HANDLE file, void* into, DWORD size, DWORD at) {
  if (SetFilePointer(file, static_cast<LONG>(at), nullptr, FILE_BEGIN) ==
      INVALID_SET_FILE_POINTER)
    return false;
  DWORD got = 0;
  return ReadFile(file, into, size, &got, nullptr) && got == size;
}

// The function of the file's COFF symbol table that starts nearest below
// `rva` in the section numbered `sectionNumber` (from 1), if the file kept
// its symbols.
bool coffSymbol(const std::string& path, const IMAGE_NT_HEADERS32* nt, int sectionNumber,
                DWORD offsetInSection, std::string& name, DWORD& start) {
  const DWORD table = nt->FileHeader.PointerToSymbolTable;
  const DWORD count = nt->FileHeader.NumberOfSymbols;
  if (table == 0 || count == 0 || count > (1u << 22)) return false;
  const HANDLE file = CreateFileW(wideFromUtf8(path).c_str(), GENERIC_READ,
                                  FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  std::string symbols(std::size_t(count) * IMAGE_SIZEOF_SYMBOL, '\0');
  DWORD stringsSize = 0;
  std::string strings;
  bool ok = readAt(file, &symbols[0], static_cast<DWORD>(symbols.size()), table) &&
            readAt(file, &stringsSize, sizeof stringsSize,
                   table + static_cast<DWORD>(symbols.size())) &&
            stringsSize >= 4 && stringsSize < (64u << 20);
  if (ok) {
    strings.assign(stringsSize, '\0');
    ok = readAt(file, &strings[4], stringsSize - 4,
                table + static_cast<DWORD>(symbols.size()) + 4);
  }
  CloseHandle(file);
  if (!ok) return false;
  bool found = false;
  for (DWORD i = 0; i < count; ++i) {
    IMAGE_SYMBOL symbol;
    std::memcpy(&symbol, &symbols[std::size_t(i) * IMAGE_SIZEOF_SYMBOL], sizeof symbol);
    const DWORD auxiliary = symbol.NumberOfAuxSymbols;
    const bool function = ISFCN(symbol.Type) ||
                          symbol.StorageClass == IMAGE_SYM_CLASS_STATIC ||
                          symbol.StorageClass == IMAGE_SYM_CLASS_EXTERNAL;
    if (function && symbol.SectionNumber == sectionNumber &&
        symbol.Value <= offsetInSection && (!found || symbol.Value > start)) {
      std::string symbolName;
      if (symbol.N.Name.Short == 0) {
        if (symbol.N.Name.Long < strings.size())
          symbolName = strings.c_str() + symbol.N.Name.Long;
      } else {
        symbolName.assign(reinterpret_cast<const char*>(symbol.N.ShortName),
                          strnlen(reinterpret_cast<const char*>(symbol.N.ShortName), 8));
      }
      // Section and label symbols start with a dot.
      if (!symbolName.empty() && symbolName[0] != '.') {
        found = true;
        start = symbol.Value;
        name = symbolName;
      }
    }
    i += auxiliary;
  }
  return found;
}

// A COFF symbol's name as the compiler wrote it: without the underscore
// that 32-bit x86 puts before every C name, and without a stdcall suffix.
std::string sourceName(std::string name) {
  if (!name.empty() && name[0] == '_') name.erase(0, 1);
  const std::size_t at = name.rfind('@');
  if (at != std::string::npos && at > 0 &&
      name.find_first_not_of("0123456789", at + 1) == std::string::npos)
    name.erase(at);
  return readableName(name);
}

}  // namespace

std::string codePlaceText(const void* address) {
  const HMODULE module = moduleHolding(address);
  if (module == nullptr) return hexText(reinterpret_cast<std::uintptr_t>(address));
  const auto* base = reinterpret_cast<const BYTE*>(module);
  const std::string name = baseName(modulePath(module));
  const DWORD rva = static_cast<DWORD>(static_cast<const BYTE*>(address) - base);
  const std::string fromBase = hexText(rva) + " from its base";
  const IMAGE_NT_HEADERS32* nt = headersOf(base);
  const IMAGE_SECTION_HEADER* section = nt != nullptr ? sectionHolding(nt, rva) : nullptr;
  if (section == nullptr) return name + "+" + hexText(rva);
  const int sectionNumber = static_cast<int>(section - IMAGE_FIRST_SECTION(nt)) + 1;
  std::string symbol;
  DWORD start = 0;
  // A return address may be just past its function's end: looked up a byte
  // before it.
  if (coffSymbol(modulePath(module), nt, sectionNumber, rva - 1 - section->VirtualAddress,
                 symbol, start))
    return name + ": " + sourceName(symbol) + "+" +
           hexText(rva - section->VirtualAddress - start) + " (" + fromBase + ")";
  std::string exported;
  if (nearestExport(base, nt, section->VirtualAddress, rva - 1, exported, start))
    return name + ": " + exported + "+" + hexText(rva - start) + " (" + fromBase + ")";
  char sectionName[IMAGE_SIZEOF_SHORT_NAME + 1] = {};
  std::memcpy(sectionName, section->Name, IMAGE_SIZEOF_SHORT_NAME);
  return name + ": " + sectionName + "+" + hexText(rva - section->VirtualAddress) + " (" +
         fromBase + ")";
}

bool inSystemLibrary(const void* address) {
  const HMODULE module = moduleHolding(address);
  if (module == nullptr) return false;
  const std::string path = lowerCase(modulePath(module));
  char folder[MAX_PATH];
  const UINT length = GetWindowsDirectoryA(folder, sizeof folder);
  if (length > 0 && length < sizeof folder &&
      path.compare(0, length + 1, lowerCase(folder) + "\\") == 0)
    return true;
  const std::string name = baseName(path);
  for (const char* library :
       {"msvcrt", "ucrtbase", "libstdc++", "libgcc_s", "libwinpthread", "vcruntime"})
    if (name.compare(0, std::strlen(library), library) == 0) return true;
  return false;
}
