// The texts and actions behind the handler menu and the link menu.
#ifndef ZELM_PLUGIN_MENUS_H
#define ZELM_PLUGIN_MENUS_H

#include <cstdint>

#include "link/audio_link.h"

constexpr std::int32_t handlerMenuItemCount = 2;
constexpr std::int32_t linkMenuItemCount = 2;

// Each copies the item's text and its NUL into `dest` (at most 19 bytes);
// any index but 0 and 1 leaves `dest` untouched.
void copyHandlerMenuText(std::int32_t index, char* dest);
void copyLinkMenuText(const AudioLink& link, std::int32_t index, char* dest);

// Item 0 counts its runs in the host's `counter` and shows the count; item 1
// shows a fixed message. Other indices do nothing.
void runHandlerMenuItem(std::int32_t* counter, std::int32_t index);
// Item 0 switches mute, item 1 the DC filter. Other indices do nothing.
void runLinkMenuItem(AudioLink& link, std::int32_t index);

#endif
