// `linkhost response`: the DC filter's response measured through the module.
// One link with its DC filter on renders a unit impulse on the left channel
// and a unit DC step on the right; the impulse response's transform (FFTW)
// gives the gain at every frequency, the step response the settling time,
// and both are shown beside what the filter's formula (filter_response.h)
// says.
#ifndef ZELM_HOST_RENDER_RESPONSE_H
#define ZELM_HOST_RENDER_RESPONSE_H

#include <cmath>
#include <string>
#include <vector>

#include "host/render/block_source.h"

struct ResponsePoint {
  double hz = 0;
  double db = 0;  // measured
  double formulaDb = 0;
};

struct MeasuredResponse {
  int rate = 0;
  int frames = 0;  // the length of each rendered signal, a power of two
  // Log-spaced from 10 Hz to half the rate.
  std::vector<ResponsePoint> points;
  double cutoffHz = NAN;  // NaN when the gain never rises to -3 dB from below
  double formulaCutoffHz = 0;
  std::vector<ResponsePoint> attenuation;  // at 20, 50 and 100 Hz
  std::vector<double> step;                // the module's output for the step
  int settleSamples = -1;                  // -1 when not settled within `frames`
  int formulaSettleSamples = 0;
  double largestDifferenceDb = 0;  // between measured and formula, over `points`
};

// The lowest frequency shown.
constexpr double lowestPlottedHz = 10;

// Where the step counts as settled: within 1 % of its height from zero.
constexpr double settleFraction = 0.01;

// Rates from the lowest at which 100 Hz still lies below half the rate, with
// room, to the highest in common use.
constexpr int lowestRate = 1000;
constexpr int highestRate = highestRateInCommonUse;

struct ResponseOptions {
  std::string module;  // empty: the native module beside linkhost
  std::string bridge;
  std::string plot;
  int rate = 44100;             // lowestRate to highestRate
  bool json = false;            // the report as JSON on standard output, not as text
  std::string jsonFile;         // also the JSON report to this file; empty: none
  bool quiet = false;           // no text report
  int timeoutMilliseconds = 0;  // 0: the defaults
};

// The whole command. Returns the exit status: 0, 1 when the measurement or
// the plot fails, 128 + n when signal n ended it.
int runResponse(const ResponseOptions& options);

#endif
