// What the ELF and PE readers make of a byte string, as one text: the fuzz
// target checks its bounds, the corpus replay compares its digest with the
// committed one.
#ifndef ZELM_FUZZ_BINARY_TABLES_SUMMARY_H
#define ZELM_FUZZ_BINARY_TABLES_SUMMARY_H

#include <cstdint>
#include <string>
#include <string_view>

#include "host/validate/binary_tables.h"

// Empty when the readers kept their bounds; otherwise what they broke.
inline std::string brokenBound(std::string_view bytes, const ElfExports& elf,
                               const PeTables& pe) {
  const std::size_t longestName = maxNameBytes + std::string(cutMark).size();
  // An ELF symbol takes 16 bytes at least, a PE name's address 4.
  if (elf.names.size() > bytes.size() / 16) return "more ELF names than the file holds";
  if (pe.exportNames.size() > bytes.size() / 4)
    return "more PE names than the file holds";
  if (pe.importedDlls.size() > bytes.size() / 20)
    return "more imports than the file holds";
  for (const auto* names : {&elf.names, &pe.exportNames, &pe.importedDlls}) {
    for (const std::string& name : *names)
      if (name.size() > longestName) return "a name longer than the cut";
    if (listedNames(*names).size() > 32 * (longestName + 2) + 32)
      return "a list longer than 32 names";
  }
  return "";
}

inline std::string binaryTablesSummary(std::string_view bytes, std::string& broken) {
  ElfExports elf;
  PeTables pe;
  std::string elfError, peError;
  const bool elfRead = readElfExportsFromBytes(bytes, elf, elfError);
  const bool peRead = readPeTablesFromBytes(bytes, pe, peError);
  broken = brokenBound(bytes, elf, pe);
  std::string text = "elf " + std::string(elfRead ? "read" : elfError) +
                     (elf.is64 ? " 64" : " 32") + "\n";
  for (const std::string& name : elf.names) text += " " + name + "\n";
  text += "pe " + std::string(peRead ? "read" : peError) + " machine " +
          std::to_string(pe.machine) + (pe.isDll ? " dll" : "") +
          (pe.isPe32Plus ? " pe32+" : "") + " functions " +
          std::to_string(pe.exportedFunctions) + "\n";
  for (const std::string& name : pe.exportNames) text += " " + name + "\n";
  for (const std::string& dll : pe.importedDlls) text += " imports " + dll + "\n";
  return text;
}

// FNV-1a, 64 bits.
inline std::uint64_t summaryDigest(const std::string& text) {
  std::uint64_t hash = 14695981039346656037ull;
  for (unsigned char c : text) hash = (hash ^ c) * 1099511628211ull;
  return hash;
}

#endif
