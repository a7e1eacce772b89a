// `linkhost info`: what a host sees of a module, as text or JSON.
#ifndef ZELM_HOST_RENDER_INFO_H
#define ZELM_HOST_RENDER_INFO_H

#include <string>

#include "host/system/colour.h"

struct InfoOptions {
  std::string module;  // empty: the native module beside linkhost
  std::string bridge;
  bool json = false;     // the description as JSON on standard output, not as text
  std::string jsonFile;  // also the JSON to this file; empty: none
  bool quiet = false;    // no text description
  ColourChoice colour = ColourChoice::automatic;
  int timeoutMilliseconds = 0;  // --timeout; 0: the defaults
};

// Returns the exit status: 0, 1 when the module cannot be described, 128 +
// n when signal n ended it.
int runInfo(const InfoOptions& options);

#endif
