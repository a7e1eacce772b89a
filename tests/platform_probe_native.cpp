/*
 * Collects message boxes through a user32 hook that appends caption and text under a mutex, which
 * messages() also holds while copying the list.
 */
#include <mutex>

#include "platform/user32.h"
#include "tests/platform_probe.h"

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
  // Unhooked before the delete, so that a later box does not reach record() with a dangling state.
  SetMessageBoxHook(nullptr, nullptr);
  delete state;
}

std::vector<ShownMessage> MessageBoxRecorder::messages() {
  std::lock_guard<std::mutex> lock(state->mutex);
  return state->shown;
}
