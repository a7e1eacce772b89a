// `linkhost play`: the chain of links live, through a running JACK server:
// the inputs render takes (or the demo) played through the module, native
// in linkhost's own process or a DLL through the Windows helper, with mute,
// the DC filter and pause switched from the keyboard or a script while it
// plays.
#ifndef ZELM_HOST_PLAY_PLAY_H
#define ZELM_HOST_PLAY_PLAY_H

#include <string>
#include <vector>

#include "host/render/audio_files.h"
#include "host/system/colour.h"

struct LivePlayOptions {
  std::vector<std::string> inputs;  // none: the built-in demo
  RawLayout rawInput;
  std::string module;  // empty: the native module beside linkhost
  std::string bridge;
  std::string server;                // --server; empty: the default
  bool startServer = false;          // --start-server
  std::vector<std::string> connect;  // --connect PORT,PORT; empty: the system's
  bool noConnect = false;            // --no-connect
  std::string script;                // --script FILE
  std::string record;                // --record FILE
  int blocksAhead = 4;               // --ahead N, for a DLL
  bool mute = false;
  bool dcFilter = false;
  bool noDcFilter = false;
  bool json = false;
  std::string jsonFile;
  bool quiet = false;
  ColourChoice colour = ColourChoice::automatic;
  int timeoutMilliseconds = 0;
};

// 0 when the sound played to its end or q ended it; 1 when something
// failed (no server, an input at another rate, the server gone); 2 for a
// script that is not one; 128 + n when signal n ended it. A recording is
// kept whole on every way out but a failure before the play began.
int runPlay(const LivePlayOptions& options);

#endif
