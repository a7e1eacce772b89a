// linkhost's command line: its commands, their options and the help text.
#ifndef ZELM_HOST_CLI_H
#define ZELM_HOST_CLI_H

#include <cstdint>
#include <string>
#include <vector>

#include "host/colour.h"

struct InfoOptions {
  std::string module;  // empty: the native module beside linkhost
  std::string bridge;
  bool json = false;
  ColourChoice colour = ColourChoice::automatic;
  int timeoutMilliseconds = 0;  // --timeout; 0: the defaults
};

// A stretch of time, START:END in seconds, 0 <= START < END.
struct SecondsRange {
  bool given = false;
  double start = 0.0;
  double end = 0.0;
};

struct RenderOptions {
  std::vector<std::string> inputs;  // none: the built-in demo
  std::string output;               // empty: the demo's default name
  std::string module;               // empty: the native module beside linkhost
  std::string bridge;
  std::string type;
  std::string sampleFormat;
  std::string plot;
  SecondsRange plotRange;  // --plot-range; not given: the plot's default stretch
  std::int32_t frames = 256;
  bool mute = false;
  bool dcFilter = false;
  bool noDcFilter = false;  // the demo runs with the DC filter unless told not to
  bool json = false;
  bool quiet = false;  // neither progress nor the text summary; --json still prints
  ColourChoice colour = ColourChoice::automatic;
  int timeoutMilliseconds = 0;  // --timeout; 0: the defaults
};

struct Command {
  enum class Kind { help, version, info, render } kind = Kind::help;
  InfoOptions info;
  RenderOptions render;
};

// False, with a one-line reason, for a command line that asks for nothing
// linkhost does.
bool parseCommandLine(int argc, char** argv, Command& command, std::string& error);

std::string helpText();
// "linkhost VERSION", a line.
std::string versionText();

#endif
