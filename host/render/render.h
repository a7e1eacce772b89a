// `linkhost render`: sound through a chain of the module's links, from
// sound files or the built-in demo to a sound file, with a summary and,
// when asked, a plot.
#ifndef ZELM_HOST_RENDER_RENDER_H
#define ZELM_HOST_RENDER_RENDER_H

#include <cstdint>
#include <string>
#include <vector>

#include "host/render/audio_files.h"
#include "host/system/colour.h"

// A stretch of time, START:END in seconds, 0 <= START < END.
struct SecondsRange {
  bool given = false;
  double start = 0.0;
  double end = 0.0;
};

struct RenderOptions {
  std::vector<std::string> inputs;  // none: the built-in demo
  RawLayout rawInput;               // --raw-input: every input is header-less
  std::string output;               // empty: the demo's default name
  std::string module;               // empty: the native module beside linkhost
  std::string bridge;
  std::string type;
  std::string sampleFormat;  // empty: the inputs' own, as far as the type holds it
  double quality = -1;       // --quality, 0 to 10; below 0: the type's default
  bool noDither = false;     // reduce to integer PCM by rounding alone
  std::string plot;
  SecondsRange plotRange;  // --plot-range; not given: the plot's default stretch
  std::int32_t frames = 256;
  bool mute = false;
  bool dcFilter = false;
  bool noDcFilter = false;  // the demo runs with the DC filter unless told not to
  bool json = false;        // the summary as JSON on standard output, not as text
  std::string jsonFile;     // also the JSON summary to this file; empty: none
  bool quiet = false;       // neither progress nor the text summary; JSON still prints
  ColourChoice colour = ColourChoice::automatic;
  int timeoutMilliseconds = 0;  // --timeout; 0: the defaults
};

// Returns the exit status: 0 once the outputs are in place and the summary
// is out, 1 when a step fails, 2 when the files do not fit the command line,
// 128 + n when signal n ended it.
int runRender(const RenderOptions& options);

#endif
