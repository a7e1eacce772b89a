// A Windows file's version resource (RT_VERSION), read from the file's own
// bytes the same way on Linux and Windows, as Windows shows it under
// Properties > Details: the fixed numbers and the texts of the first
// string table. Every offset and count of the file is held to what the
// file holds: a broken table reads as no resource, never past its end.
#ifndef ZELM_HOST_BRIDGE_VERSION_RESOURCE_H
#define ZELM_HOST_BRIDGE_VERSION_RESOURCE_H

#include <optional>
#include <string>
#include <utility>
#include <vector>

struct VersionResource {
  std::string fileVersion;     // "1.0.0.0", from the fixed numbers
  std::string productVersion;  // the same
  // The string table's names and texts in the file's order, in UTF-8
  // (FileVersion, ProductName, OriginalFilename...).
  std::vector<std::pair<std::string, std::string>> texts;
};

// None for a file that cannot be read, is no PE file or has no version
// resource. `path` is UTF-8 on Windows, the file system's bytes on Linux.
std::optional<VersionResource> readVersionResource(const std::string& path);
// The same, of a file's bytes.
std::optional<VersionResource> versionResourceIn(std::string fileBytes);

#endif
