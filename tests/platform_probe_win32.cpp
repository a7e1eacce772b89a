// The platform probe on Windows: bitmaps read back through GDI, and message
// boxes found and answered by a watcher thread, as a user would answer them.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "testing/png_writer.h"
#include "tests/platform_probe.h"

namespace {

// Pixels of a device context's rectangle, top row first, as 0x00RRGGBB.
bool copyPixels(HDC source, int left, int top, int width, int height,
                std::vector<std::uint32_t>& rgb) {
  BITMAPINFO format{};
  format.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  format.bmiHeader.biWidth = width;
  format.bmiHeader.biHeight = -height;  // top-down
  format.bmiHeader.biPlanes = 1;
  format.bmiHeader.biBitCount = 32;
  format.bmiHeader.biCompression = BI_RGB;
  void* bits = nullptr;
  HDC memory = CreateCompatibleDC(source);
  HBITMAP section = CreateDIBSection(memory, &format, DIB_RGB_COLORS, &bits, nullptr, 0);
  bool copied = false;
  if (section != nullptr) {
    HGDIOBJ previous = SelectObject(memory, section);
    copied = BitBlt(memory, 0, 0, width, height, source, left, top, SRCCOPY) != 0;
    GdiFlush();
    const auto* pixels = static_cast<const std::uint32_t*>(bits);
    rgb.assign(pixels, pixels + std::size_t(width) * std::size_t(height));
    for (std::uint32_t& pixel : rgb) pixel &= 0x00FFFFFFu;
    SelectObject(memory, previous);
    DeleteObject(section);
  }
  DeleteDC(memory);
  return copied;
}

}  // namespace

// The watcher looks for visible dialogs of this process (window class
// "#32770", which MessageBoxA creates), reads caption and text, saves a
// picture when asked to, and presses OK. MessageBoxA then returns on the
// thread that called it.
struct MessageBoxRecorder::State {
  std::mutex mutex;
  std::condition_variable scanned;
  std::vector<ShownMessage> shown;
  std::vector<HWND> answered;  // closing, not yet destroyed
  std::uint64_t scans = 0;
  bool stopping = false;
  std::string screenshotDirectory;
  std::thread watcher;

  void watch();
  void scan();
  void answer(HWND dialog);
};

namespace {

constexpr UINT textTimeoutMs = 2000;

std::string windowText(HWND window) {
  char text[512] = {};
  DWORD_PTR copied = 0;
  // The dialog belongs to the thread inside MessageBoxA, which keeps
  // serving messages while the box is up.
  if (!SendMessageTimeoutA(window, WM_GETTEXT, sizeof text,
                           reinterpret_cast<LPARAM>(text), SMTO_ABORTIFHUNG,
                           textTimeoutMs, &copied))
    return std::string();
  return std::string(text, std::size_t(copied));
}

std::string className(HWND window) {
  char name[64] = {};
  const int length = GetClassNameA(window, name, sizeof name);
  return std::string(name, length > 0 ? std::size_t(length) : 0);
}

// The message is the text of the box's static controls; the icon is a
// static control without text.
std::string dialogMessage(HWND dialog) {
  std::string message;
  for (HWND child = GetWindow(dialog, GW_CHILD); child != nullptr;
       child = GetWindow(child, GW_HWNDNEXT)) {
    if (className(child) != "Static") continue;
    const std::string text = windowText(child);
    if (text.empty()) continue;
    if (!message.empty()) message += '\n';
    message += text;
  }
  return message;
}

void saveScreenshot(HWND dialog, const std::string& path) {
  // The first window of a process may come up inactive under Xvfb; a user
  // sees the box with an active caption.
  DWORD_PTR ignored = 0;
  SendMessageTimeoutA(dialog, WM_NCACTIVATE, TRUE, 0, SMTO_ABORTIFHUNG, textTimeoutMs,
                      &ignored);
  RedrawWindow(dialog, nullptr, nullptr,
               RDW_INVALIDATE | RDW_ERASE | RDW_FRAME | RDW_ALLCHILDREN | RDW_UPDATENOW);
  Sleep(200);  // the box's own thread finishes painting
  RECT frame{};
  if (!GetWindowRect(dialog, &frame)) return;
  const int width = frame.right - frame.left, height = frame.bottom - frame.top;
  HDC screen = GetDC(nullptr);
  std::vector<std::uint32_t> rgb;
  const bool copied = copyPixels(screen, frame.left, frame.top, width, height, rgb);
  ReleaseDC(nullptr, screen);
  if (copied) writePng(path, width, height, rgb);
}

BOOL CALLBACK collectDialog(HWND window, LPARAM found) {
  DWORD process = 0;
  GetWindowThreadProcessId(window, &process);
  if (process == GetCurrentProcessId() && IsWindowVisible(window) &&
      className(window) == "#32770")
    reinterpret_cast<std::vector<HWND>*>(found)->push_back(window);
  return TRUE;
}

}  // namespace

void MessageBoxRecorder::State::answer(HWND dialog) {
  ShownMessage message{windowText(dialog), dialogMessage(dialog)};
  std::size_t number;
  {
    std::lock_guard<std::mutex> lock(mutex);
    shown.push_back(message);
    answered.push_back(dialog);
    number = shown.size();
  }
  if (!screenshotDirectory.empty())
    saveScreenshot(
        dialog, screenshotDirectory + "/message_box_" + std::to_string(number) + ".png");
  PostMessageA(dialog, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED),
               reinterpret_cast<LPARAM>(GetDlgItem(dialog, IDOK)));
}

void MessageBoxRecorder::State::scan() {
  std::vector<HWND> dialogs;
  EnumWindows(&collectDialog, reinterpret_cast<LPARAM>(&dialogs));
  for (HWND dialog : dialogs) {
    bool known;
    {
      std::lock_guard<std::mutex> lock(mutex);
      known = std::find(answered.begin(), answered.end(), dialog) != answered.end();
    }
    if (!known) answer(dialog);
  }
  std::lock_guard<std::mutex> lock(mutex);
  // A handle may come back for a later box once its window is gone.
  answered.erase(std::remove_if(answered.begin(), answered.end(),
                                [](HWND dialog) { return !IsWindow(dialog); }),
                 answered.end());
  ++scans;
  scanned.notify_all();
}

void MessageBoxRecorder::State::watch() {
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (stopping) return;
    }
    scan();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

MessageBoxRecorder::MessageBoxRecorder() : state(new State) {
  if (const char* directory = std::getenv("ZELM_SCREENSHOT_DIR"))
    state->screenshotDirectory = directory;
  state->watcher = std::thread([this] { state->watch(); });
}

MessageBoxRecorder::~MessageBoxRecorder() {
  {
    std::lock_guard<std::mutex> lock(state->mutex);
    state->stopping = true;
  }
  state->watcher.join();
  delete state;
}

std::vector<ShownMessage> MessageBoxRecorder::messages() {
  // Two whole scans after this call began: every box up by now is recorded.
  std::unique_lock<std::mutex> lock(state->mutex);
  const std::uint64_t wanted = state->scans + 2;
  state->scanned.wait_for(lock, std::chrono::seconds(5),
                          [&] { return state->scans >= wanted; });
  return state->shown;
}
