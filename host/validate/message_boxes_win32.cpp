// A hook on the capturing thread sees each dialog MessageBoxA makes on that
// thread once the dialog is set up and before it is shown: it reads the
// caption, the text and the buttons, and ends the dialog with OK, which
// MessageBoxA then returns.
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
  HHOOK initialised = nullptr;
  // A hidden window of this thread's, which each box is moved into.
  HWND keeper = nullptr;
  std::vector<ShownBox> shown;

  void answer(HWND dialog) {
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
    // Moved into a hidden window before the dialog manager shows it, the
    // box is never mapped on the display: under Wine mapping and unmapping
    // a top-level window waits seconds for a window manager, and without a
    // display there is none to map it on.
    SetWindowLongA(
        dialog, GWL_STYLE,
        (GetWindowLongA(dialog, GWL_STYLE) & ~LONG(WS_POPUP)) | LONG(WS_CHILD));
    SetParent(dialog, keeper);
    EndDialog(dialog, IDOK);
  }

  // Once the box has handled WM_INITDIALOG it holds its text and buttons.
  static LRESULT CALLBACK handled(int code, WPARAM wParam, LPARAM lParam) {
    const auto* message = reinterpret_cast<const CWPRETSTRUCT*>(lParam);
    if (code == HC_ACTION && current != nullptr && message->message == WM_INITDIALOG &&
        className(message->hwnd) == "#32770")
      current->answer(message->hwnd);
    return CallNextHookEx(nullptr, code, wParam, lParam);
  }
};

MessageBoxCapture::MessageBoxCapture() : state(new State) {
  current = state.get();
  state->keeper = CreateWindowExA(0, "STATIC", "", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr,
                                  nullptr, nullptr);
  state->initialised = SetWindowsHookExA(WH_CALLWNDPROCRET, &State::handled, nullptr,
                                         GetCurrentThreadId());
}

MessageBoxCapture::~MessageBoxCapture() {
  if (state->initialised != nullptr) UnhookWindowsHookEx(state->initialised);
  if (state->keeper != nullptr) DestroyWindow(state->keeper);
  current = nullptr;
}

std::vector<ShownBox> MessageBoxCapture::take() {
  std::vector<ShownBox> shown;
  shown.swap(state->shown);
  return shown;
}
