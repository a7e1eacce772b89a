// What `linkhost render` reports when it is done: where the sound came from
// and went, and per channel the DC mean and RMS of the sum before the
// mixing link's treatment and after it, the output's peak and its clipping.
#ifndef ZELM_HOST_RENDER_SUMMARY_H
#define ZELM_HOST_RENDER_SUMMARY_H

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "host/render/audio_files.h"
#include "host/render/statistics.h"

struct RenderSummary {
  std::string module;
  bool windowsModule = false;
  std::vector<std::string> inputs;  // one description each
  std::vector<SourceFacts> inputFacts;
  bool mute = false;
  bool dcFilter = false;
  std::int32_t blockFrames = 0;
  std::string output;
  OutputFormat format;
  std::string outputType;  // as --type names it, once the file is finished
  std::string plot;        // empty when none was drawn
  int sampleRate = 0;
  std::int64_t frames = 0;
  StereoStatistics before;
  StereoStatistics after;
};

// What the mixing link did: "DC filter", "muted", "no treatment", ...
std::string treatmentName(bool mute, bool dcFilter);

// `colour` shows clipping in red.
void printSummary(const RenderSummary& summary, FILE* out, bool colour = false);
// One JSON object, whose keys docs/json.md describes: schema_version,
// module, kind, inputs, the link's treatment, output, plot and channels.
// A level in dB of silence, minus infinity, is null.
void printSummaryJson(const RenderSummary& summary, FILE* out);

#endif
