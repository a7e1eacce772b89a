// The items of the module's two menus, by the index a host passes.
#ifndef ZELM_HOST_HOSTING_MENU_ITEMS_H
#define ZELM_HOST_HOSTING_MENU_ITEMS_H

#include <cstdint>

// The link menu: each item switches its treatment on or off.
constexpr std::int32_t muteItem = 0;
constexpr std::int32_t dcFilterItem = 1;
// The handler menu: each item shows a message box.
constexpr std::int32_t setPropertiesItem = 0;
constexpr std::int32_t signalAnalysisItem = 1;

#endif
