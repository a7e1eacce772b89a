// `linkhost response`: the DC filter's response measured through the module.
// One link with its DC filter on renders a unit impulse on the left channel
// and a unit DC step on the right; the impulse response's transform (FFTW)
// gives the gain at every frequency, the step response the settling time,
// and both are shown beside what the filter's formula (filter_response.h)
// says.
#ifndef ZELM_HOST_RESPONSE_H
#define ZELM_HOST_RESPONSE_H

#include <cmath>
#include <string>
#include <vector>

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

// Prints `text` to standard output and returns the exit status, as linkhost's
// other commands do; `written` names an output already in place.
using ReportWriter = int (*)(const std::string& text, const std::string& written);

// The whole command; argv[1] is "response". Returns the exit status: 0, 1
// when the measurement or the plot fails, 2 for a usage error, 128 + n when
// signal n ended it.
int runResponse(int argc, char** argv, ReportWriter report);

#endif
