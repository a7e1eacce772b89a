// The boxes a module asks for are taken at its import tables
// (import_hooks_win32.h): MessageBoxA and its kin make no window, so the
// capture needs no display and no window station. Each box is kept as the
// module asked for it (caption, text, owner and style, read as the native
// stand-in reads them) and answered as a user who pressed OK.
//
// A box that still reaches the system (through a pointer the module found
// some other way) is a real dialog: a hook on the capturing thread reads it
// once it is set up and ends it with OK before it is shown. That takes a
// display; without one the box never comes, and the check that expects it
// fails.
#include "host/validate/message_boxes.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include "host/validate/import_hooks_win32.h"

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
  // A hidden window of this thread's, which each real box is moved into;
  // made for the first one.
  HWND keeper = nullptr;
  // Boxes may come from any of the module's threads.
  CRITICAL_SECTION guard;
  std::vector<ShownBox> shown;

  void keep(const ShownBox& box) {
    EnterCriticalSection(&guard);
    shown.push_back(box);
    LeaveCriticalSection(&guard);
  }

  static int asked(void* user, HWND owner, const std::string& text,
                   const std::string& caption, UINT type) {
    ShownBox box{caption, text, ""};
    if (owner != nullptr) box.form += " (with an owner)";
    if (type != 0) box.form += " (style " + std::to_string(type) + ")";
    static_cast<State*>(user)->keep(box);
    return IDOK;
  }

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
    keep(box);
    // Moved into a hidden window before the dialog manager shows it, the
    // box is never mapped on the display: under Wine mapping and unmapping
    // a top-level window waits seconds for a window manager.
    if (keeper == nullptr)
      keeper = CreateWindowExA(0, "STATIC", "", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr,
                               nullptr, nullptr);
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
  InitializeCriticalSection(&state->guard);
  current = state.get();
  answerMessageBoxesWith(&State::asked, state.get());
  // The DLLs the module has loaded since the helper guarded it, if any.
  guardLoadedModules();
  state->initialised = SetWindowsHookExA(WH_CALLWNDPROCRET, &State::handled, nullptr,
                                         GetCurrentThreadId());
}

MessageBoxCapture::~MessageBoxCapture() {
  answerMessageBoxesWith(nullptr, nullptr);
  if (state->initialised != nullptr) UnhookWindowsHookEx(state->initialised);
  if (state->keeper != nullptr) DestroyWindow(state->keeper);
  current = nullptr;
  DeleteCriticalSection(&state->guard);
}

std::vector<ShownBox> MessageBoxCapture::take() {
  std::vector<ShownBox> shown;
  EnterCriticalSection(&state->guard);
  shown.swap(state->shown);
  LeaveCriticalSection(&state->guard);
  return shown;
}
