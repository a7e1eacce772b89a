// The built-in demo that `linkhost render` plays when given no input: two
// sources summed into the mixing link. The first is a 200 Hz tone with a DC
// offset of +0.3 on both channels, the second a 300 Hz tone, quieter on the
// left than on the right, so the sum is off centre by 0.3 and the DC
// filter's work is plain to see and hear. Both tones fill a whole number of
// periods in the plot's running-mean window, so that mean shows the DC alone.
#ifndef ZELM_HOST_RENDER_DEMO_SIGNAL_H
#define ZELM_HOST_RENDER_DEMO_SIGNAL_H

#include <memory>
#include <vector>

#include "host/render/block_source.h"

constexpr int demoSampleRate = 44100;
constexpr double demoSeconds = 2.0;
constexpr char demoOutputName[] = "linkhost-demo.wav";

// At `sampleRate`, for a player that cannot take the demo's own.
std::vector<std::unique_ptr<BlockSource>> demoSources(int sampleRate = demoSampleRate);

#endif
