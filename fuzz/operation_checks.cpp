/*
 * Gives the menu and message-box texts the module must answer with, chosen by item index and, for
 * links, by the model's switches; null stands for an index that names no item.
 */
#include "fuzz/operation_checks.h"

#include <cstdio>

const char* expectedHandlerMenuText(std::int32_t index) {
  if (index == 0) return "Set Properties...";
  if (index == 1) return "Signal Analysis...";
  return nullptr;
}

const char* expectedLinkMenuText(const ModelLink& m, std::int32_t index) {
  if (index == 0) return m.muted ? "Unmute Audio" : "Mute Audio";
  if (index == 1) return m.filterOn ? "Unapply DC Filter" : "Apply DC Filter";
  return nullptr;
}

const char* expectedHandlerMenuMessage(std::int32_t index, std::int32_t counter,
                                       char* buffer, std::size_t size) {
  if (index == 0) {
    // Only this item writes to the buffer.
    std::snprintf(buffer, size, "Selected: Selected this item %d times", int(counter));
    return buffer;
  }
  if (index == 1) return "Selected: Selected Signal Analysis";
  return nullptr;
}
