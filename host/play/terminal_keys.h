// The terminal of a live play: keys read one at a time as they are
// pressed, without echo, and a status line rewritten in place. The
// terminal's own settings come back when this ends, on every way out
// (Ctrl-C still reaches linkhost as SIGINT, which ends the play normally).
#ifndef ZELM_HOST_PLAY_TERMINAL_KEYS_H
#define ZELM_HOST_PLAY_TERMINAL_KEYS_H

#include <termios.h>

#include <string>

class TerminalKeys {
 public:
  TerminalKeys() = default;
  TerminalKeys(const TerminalKeys&) = delete;
  TerminalKeys& operator=(const TerminalKeys&) = delete;
  ~TerminalKeys() { restore(); }

  // Takes the keys of standard input when it is a terminal; false when it is not.
  bool takeKeys();
  // Waits at most `milliseconds` for a key; 0 for none.
  char nextKey(int milliseconds);
  void restore();

 private:
  bool raw = false;
  termios saved{};
};

// Rewrites the line on standard error: carriage return, the text, clear to
// the line's end.
void showStatusLine(const std::string& text);
// Clears it, for what is printed after it.
void clearStatusLine();

#endif
