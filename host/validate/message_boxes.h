// The message boxes a module shows while a check runs on the calling
// thread: captured, read and answered, never left waiting for a user. One
// implementation per platform: natively the user32 stand-in's hook, on
// Windows the module's calls of MessageBoxA and its kin, taken at its import
// tables and answered with OK without a window.
#ifndef ZELM_HOST_VALIDATE_MESSAGE_BOXES_H
#define ZELM_HOST_VALIDATE_MESSAGE_BOXES_H

#include <memory>
#include <string>
#include <vector>

struct ShownBox {
  std::string caption;
  std::string text;
  // How the box differs from a plain one with an OK button and no owner,
  // as far as the platform tells ("(with an owner)"); empty for a plain box.
  std::string form;
};

// One capture at a time, on the thread that makes it.
class MessageBoxCapture {
 public:
  MessageBoxCapture();
  ~MessageBoxCapture();
  MessageBoxCapture(const MessageBoxCapture&) = delete;
  MessageBoxCapture& operator=(const MessageBoxCapture&) = delete;

  // The boxes shown since the last call, oldest first.
  std::vector<ShownBox> take();

  struct State;

 private:
  std::unique_ptr<State> state;
};

#endif
