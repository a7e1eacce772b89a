// `--script FILE`: the live switches without a terminal, a line each:
//   SECONDS KEY
// SECONDS from 0 in the time handed to the server (pauses count), KEY one
// of m (mute), f (DC filter), space (pause: the word) and q
// (quit). Blank lines and lines that start with # say nothing.
#ifndef ZELM_HOST_PLAY_KEY_SCRIPT_H
#define ZELM_HOST_PLAY_KEY_SCRIPT_H

#include <string>
#include <vector>

#include "host/play/live_playback.h"

struct ScriptLine {
  double seconds = 0;
  char key = 0;
};

// False, with "LINE N: ..." naming the fault, for text that is not a script.
bool parseKeyScript(const std::string& text, std::vector<ScriptLine>& lines,
                    std::string& error);

// The lines as events at `sampleRate`, each at the frame nearest its time.
std::vector<ScriptEvent> scriptEvents(const std::vector<ScriptLine>& lines,
                                      int sampleRate);

#endif
