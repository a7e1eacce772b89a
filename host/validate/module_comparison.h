// `linkhost validate MODULE --against OLD`: the same seeded sequences of
// operations (long_runs.h) played on both modules, each in a child process
// of its own, and every block the two gave out compared bit for bit (any
// NaN alike, as the player holds samples).
#ifndef ZELM_HOST_VALIDATE_MODULE_COMPARISON_H
#define ZELM_HOST_VALIDATE_MODULE_COMPARISON_H

#include "host/validate/validate.h"

// MODULE plays sequences for the run's length; OLD then plays as many. 0
// when every block is the same, 1 at the first that differs (said with its
// place, both values and how far apart they are), 2 when either cannot be
// played at all.
int compareModules(const ValidateOptions& options);

// How far apart two different samples are: in units in the last place,
// counting the doubles between them, in dB relative to the larger
// magnitude, and in dB relative to full scale (1.0).
struct SampleDistance {
  unsigned long long ulps = 0;
  double decibels = 0.0;
  double decibelsFullScale = 0.0;
  bool comparable = true;  // false when either is NaN or infinite
};
SampleDistance distanceBetween(double a, double b);

#endif
