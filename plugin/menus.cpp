/*
 * Supplies the texts and actions of two menus, each item chosen by its index. The copy functions
 * check the index before they read a table; the run functions compare it directly. A link item's
 * text follows the link's current state, so running the item changes what the next copy gives.
 */
#include "plugin/menus.h"

#include <cstdio>
#include <cstring>

#include "contract/link_type_abi.h"
#include "plugin/user_interface.h"

namespace {

const char* const handlerMenuTexts[handlerMenuItemCount] = {"Set Properties...",
                                                            "Signal Analysis..."};

// Each text names what choosing the item would do, not the present state: a muted link offers
// "Unmute Audio".
struct SwitchTexts {
  const char* whenOff;
  const char* whenOn;
};
const SwitchTexts linkMenuTexts[linkMenuItemCount] = {
    {"Mute Audio", "Unmute Audio"},
    {"Apply DC Filter", "Unapply DC Filter"},
};

constexpr char messageCaption[] = "Selected";

bool isMenuIndex(std::int32_t index, std::int32_t count) {
  return index >= 0 && index < count;
}

}  // namespace

void copyHandlerMenuText(std::int32_t index, char* dest) {
  if (!isMenuIndex(index, handlerMenuItemCount)) return;
  std::strcpy(dest, handlerMenuTexts[index]);
}

void copyLinkMenuText(const AudioLink& link, std::int32_t index, char* dest) {
  if (!isMenuIndex(index, linkMenuItemCount)) return;
  // Past the range check the index is 0 or 1, so 1 falls to the filter; a third item would need
  // its own case.
  const bool on = index == 0 ? link.isMuted() : link.isFilterOn();
  std::strcpy(dest, on ? linkMenuTexts[index].whenOn : linkMenuTexts[index].whenOff);
}

void runHandlerMenuItem(std::int32_t* counter, std::int32_t index) {
  if (index == 0) {
    // The host's counter wraps from the largest int32 to the smallest, as
    // its own 32-bit arithmetic does, instead of overflowing.
    const auto count =
        static_cast<std::int32_t>(static_cast<std::uint32_t>(*counter) + 1u);
    *counter = count;
    // The longest text, with -2147483648, takes 36 characters and a NUL, so it fits.
    char message[40];
    std::snprintf(message, sizeof message, "Selected this item %i times",
                  static_cast<int>(count));
    MessageBoxA(nullptr, message, messageCaption, MB_OK);
  } else if (index == 1) {
    MessageBoxA(nullptr, "Selected Signal Analysis", messageCaption, MB_OK);
  }
}

void runLinkMenuItem(AudioLink& link, std::int32_t index) {
  if (index == 0) {
    link.ToggleMute();
  } else if (index == 1) {
    link.ToggleFilter();
  }
}
