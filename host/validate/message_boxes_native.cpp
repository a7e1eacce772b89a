#include "host/validate/message_boxes.h"
#include "platform/user32.h"

struct MessageBoxCapture::State {
  std::vector<ShownBox> shown;

  static void capture(void* user, HWND owner, const char* text, const char* caption,
                      UINT type) {
    // Null texts are shown as "(null)", since a std::string cannot be made from a null pointer.
    ShownBox box{caption != nullptr ? caption : "(null)",
                 text != nullptr ? text : "(null)", ""};
    if (owner != nullptr) box.form += " (with an owner)";
    if (type != 0) box.form += " (style " + std::to_string(type) + ")";
    static_cast<State*>(user)->shown.push_back(box);
  }
};

MessageBoxCapture::MessageBoxCapture() : state(new State) {
  SetMessageBoxHook(&State::capture, state.get());
}

// Unhooked here, before the member `state` is destroyed, so the hook never holds a dead pointer.
MessageBoxCapture::~MessageBoxCapture() { SetMessageBoxHook(nullptr, nullptr); }

std::vector<ShownBox> MessageBoxCapture::take() {
  std::vector<ShownBox> shown;
  // The swap leaves the kept list empty.
  shown.swap(state->shown);
  return shown;
}
