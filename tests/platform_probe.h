// What the tests read of the platform's user interface: bitmaps the module
// hands out, and the message boxes it shows.
#ifndef ZELM_TESTS_PLATFORM_PROBE_H
#define ZELM_TESTS_PLATFORM_PROBE_H

#include <cstdint>
#include <string>
#include <vector>

#include "plugin/host_contract.h"

struct BitmapPixels {
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::vector<std::uint32_t> rgb;  // top row first, 0x00RRGGBB
};

// Reads a bitmap handle's size and pixels; false for an invalid handle.
bool readBitmap(HBITMAP bitmap, BitmapPixels& pixels);
void freeBitmap(HBITMAP bitmap);

struct ShownMessage {
  std::string caption;
  std::string text;
  bool operator==(const ShownMessage& other) const {
    return caption == other.caption && text == other.text;
  }
};

// Records every message box the module shows while it exists, answering
// each with OK.
class MessageBoxRecorder {
 public:
  MessageBoxRecorder();
  ~MessageBoxRecorder();
  MessageBoxRecorder(const MessageBoxRecorder&) = delete;
  MessageBoxRecorder& operator=(const MessageBoxRecorder&) = delete;
  // The messages shown so far, oldest first.
  std::vector<ShownMessage> messages();

 private:
  struct State;
  State* state;
};

#endif
