// A CBT hook on the capturing thread sees each dialog MessageBoxA makes on
// that thread as it is activated, before a user could: it reads the caption,
// the text and the buttons, and posts OK, which MessageBoxA's own loop then
// takes and returns from.
#include "host/validate/message_boxes.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

namespace {

MessageBoxCapture::State* current = nullptr;

std::string windowText(HWND window) {
  char text[1024] = {};
  const int length = GetWindowTextA(window, text, sizeof text);
  return std::string(text, length > 0 ? std::size_t(length) : 0);
}

// Its own visibility: at activation the box itself is not shown yet.
bool visibleItself(HWND window) {
  return (GetWindowLongA(window, GWL_STYLE) & WS_VISIBLE) != 0;
}

std::string className(HWND window) {
  char name[64] = {};
  const int length = GetClassNameA(window, name, sizeof name);
  return std::string(name, length > 0 ? std::size_t(length) : 0);
}

}  // namespace

struct MessageBoxCapture::State {
  HHOOK hook = nullptr;
  std::vector<ShownBox> shown;
  std::vector<HWND> answered;  // a dialog may be activated more than once

  void answer(HWND dialog) {
    for (HWND known : answered)
      if (known == dialog && IsWindow(dialog)) return;
    answered.push_back(dialog);
    ShownBox box{windowText(dialog), "", ""};
    std::string buttons;
    int buttonCount = 0;
    // The text is in the box's static controls that have one; the icon is
    // a static control without text.
    for (HWND child = GetWindow(dialog, GW_CHILD); child != nullptr;
         child = GetWindow(child, GW_HWNDNEXT)) {
      const std::string kind = className(child);
      if (kind == "Static" && visibleItself(child)) {
        const std::string text = windowText(child);
        if (!text.empty()) box.text += (box.text.empty() ? "" : "\n") + text;
      } else if (kind == "Button" && visibleItself(child)) {
        ++buttonCount;
        buttons += (buttons.empty() ? "" : ", ") + windowText(child);
      }
    }
    if (GetWindow(dialog, GW_OWNER) != nullptr) box.form += " (with an owner)";
    if (buttonCount != 1 || GetDlgItem(dialog, IDOK) == nullptr)
      box.form += " (buttons " + buttons + ")";
    shown.push_back(box);
    PostMessageA(dialog, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED),
                 reinterpret_cast<LPARAM>(GetDlgItem(dialog, IDOK)));
  }

  static LRESULT CALLBACK seen(int code, WPARAM wParam, LPARAM lParam) {
    if (code == HCBT_ACTIVATE && current != nullptr) {
      HWND window = reinterpret_cast<HWND>(wParam);
      if (className(window) == "#32770") current->answer(window);
    }
    return CallNextHookEx(nullptr, code, wParam, lParam);
  }
};

MessageBoxCapture::MessageBoxCapture() : state(new State) {
  current = state.get();
  state->hook = SetWindowsHookExA(WH_CBT, &State::seen, nullptr, GetCurrentThreadId());
}

MessageBoxCapture::~MessageBoxCapture() {
  if (state->hook != nullptr) UnhookWindowsHookEx(state->hook);
  current = nullptr;
}

std::vector<ShownBox> MessageBoxCapture::take() {
  std::vector<ShownBox> shown;
  shown.swap(state->shown);
  return shown;
}
