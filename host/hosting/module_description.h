// What a host sees of a module: gathered from its handler by whichever
// process loaded it (the bridge carries it between processes in its byte
// form, description_codec.h).
#ifndef ZELM_HOST_HOSTING_MODULE_DESCRIPTION_H
#define ZELM_HOST_HOSTING_MODULE_DESCRIPTION_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "contract/link_type_abi.h"
#include "host/hosting/bitmap_reader.h"
#include "host/hosting/operation_record.h"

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

// A module that claims more statuses or menu items than this is not believed.
constexpr std::int32_t describedItemLimit = 64;

#endif
