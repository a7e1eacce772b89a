#include <mutex>

#include "platform/user32.h"
#include "tests/platform_probe.h"

bool readBitmap(HBITMAP bitmap, BitmapPixels& pixels) {
  NativeBitmapInfo info{};
  if (!GetNativeBitmapInfo(bitmap, &info)) return false;
  pixels.width = info.width;
  pixels.height = info.height;
  pixels.rgb.assign(info.pixels,
                    info.pixels + std::size_t(info.width) * std::size_t(info.height));
  return true;
}

void freeBitmap(HBITMAP bitmap) { DeleteObject(bitmap); }

struct MessageBoxRecorder::State {
  std::mutex mutex;
  std::vector<ShownMessage> shown;
  static void record(void* user, HWND, const char* text, const char* caption, UINT) {
    auto* state = static_cast<State*>(user);
    std::lock_guard<std::mutex> lock(state->mutex);
    state->shown.push_back({caption, text});
  }
};

MessageBoxRecorder::MessageBoxRecorder() : state(new State) {
  SetMessageBoxHook(&State::record, state);
}

MessageBoxRecorder::~MessageBoxRecorder() {
  SetMessageBoxHook(nullptr, nullptr);
  delete state;
}

std::vector<ShownMessage> MessageBoxRecorder::messages() {
  std::lock_guard<std::mutex> lock(state->mutex);
  return state->shown;
}
