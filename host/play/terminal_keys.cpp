/*
 * Switches the terminal to single keys without echo, polls for them, and rewrites a status line on
 * standard error. takeKeys saves the old settings twice: in the object for restore, and in a
 * file-wide copy for the exit handler, which is valid only until restore has run.
 */
#include "host/play/terminal_keys.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace {

// The settings to restore should linkhost end from a signal handler.
termios savedForExit;
bool savedForExitValid = false;

void restoreAtExit() {
  if (savedForExitValid) tcsetattr(STDIN_FILENO, TCSANOW, &savedForExit);
}

void writeAll(const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t written = write(STDERR_FILENO, text.data() + done, text.size() - done);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    done += std::size_t(written);
  }
}

}  // namespace

bool TerminalKeys::takeKeys() {
  if (!isatty(STDIN_FILENO) || tcgetattr(STDIN_FILENO, &saved) != 0) return false;
  termios keys = saved;
  // ISIG stays set, so Ctrl-C still raises a signal instead of arriving as a key.
  keys.c_lflag &= tcflag_t(~(ICANON | ECHO));
  keys.c_cc[VMIN] = 1;
  keys.c_cc[VTIME] = 0;
  // Stored before the terminal changes, so an exit right after the switch can still undo it.
  savedForExit = saved;
  savedForExitValid = true;
  static bool registered = false;
  if (!registered) registered = std::atexit(&restoreAtExit) == 0;
  raw = tcsetattr(STDIN_FILENO, TCSANOW, &keys) == 0;
  return raw;
}

char TerminalKeys::nextKey(int milliseconds) {
  pollfd input{STDIN_FILENO, POLLIN, 0};
  if (!raw) {
    // Without a terminal this only sleeps, which keeps a polling caller from spinning.
    if (milliseconds > 0) poll(nullptr, 0, milliseconds);
    return 0;
  }
  if (poll(&input, 1, milliseconds) <= 0 || (input.revents & POLLIN) == 0) return 0;
  char key = 0;
  return read(STDIN_FILENO, &key, 1) == 1 ? key : 0;
}

void TerminalKeys::restore() {
  if (!raw) return;
  tcsetattr(STDIN_FILENO, TCSANOW, &saved);
  raw = false;
  savedForExitValid = false;
}

void showStatusLine(const std::string& text) { writeAll("\r" + text + "\033[K"); }

void clearStatusLine() { writeAll("\r\033[K"); }
