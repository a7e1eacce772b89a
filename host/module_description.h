// What a host sees of a module: gathered from its handler by whichever
// process loaded it, and carried from the Windows helper to linkhost in
// the bridge's byte form.
#ifndef ZELM_HOST_MODULE_DESCRIPTION_H
#define ZELM_HOST_MODULE_DESCRIPTION_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "contract/link_type_abi.h"
#include "host/bitmap_reader.h"
#include "host/byte_codec.h"
#include "host/operation_record.h"

struct StatusDescription {
  std::int32_t id = 0;
  std::string text;
  std::optional<BitmapImage> icon;  // none when the bitmap did not load
};

struct ModuleDescription {
  std::string typeName;
  std::optional<std::string> versionText;  // none for a null text
  std::uint32_t colour = 0;                // a COLORREF: 0x00BBGGRR
  std::optional<BitmapImage> inputPort;
  std::optional<BitmapImage> outputPort;
  std::vector<StatusDescription> statuses;  // in registration order
  std::vector<std::string> handlerMenu;
  std::vector<std::string> linkMenu;  // a new link's
};

// Initializes `handler` and asks it everything a host shows. False, with a
// reason, when the module creates no link to show the link menu of. Each
// call into the module names itself in `record` first, if one is given.
bool describeHandler(link_abi::LinkHandler* handler, ModuleDescription& description,
                     std::string& error, OperationRecord* record = nullptr);

void encodeDescription(const ModuleDescription& description, ByteWriter& writer);
// False for bytes that are not a whole description.
bool decodeDescription(ByteReader& reader, ModuleDescription& description);

#endif
