// What the tests read of the platform's user interface: bitmaps the module
// hands out (with the reference host's reader), and the message boxes it
// shows.
#ifndef ZELM_TESTS_PLATFORM_PROBE_H
#define ZELM_TESTS_PLATFORM_PROBE_H

#include <cstdint>
#include <string>
#include <vector>

#include "contract/link_type_abi.h"
#include "host/hosting/bitmap_reader.h"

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
