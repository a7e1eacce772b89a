// `linkhost validate MODULE --against OLD`: the same seeded sequences of
// operations (long_runs.h) played on both modules side by side, 16 to a
// process as the sequences group plays them (a DLL's in a Windows helper,
// which sends each block back as it comes), and every block the two give
// out compared bit for bit as it comes (any NaN alike, as the player holds
// samples).
#ifndef ZELM_HOST_VALIDATE_MODULE_COMPARISON_H
#define ZELM_HOST_VALIDATE_MODULE_COMPARISON_H

#include "host/validate/validate.h"

// Compares for --duration, or 2 s when it is not given. 0 when every block
// is the same, 1 at the first that differs (said with its place, both
// values and how far apart they are) or when either module crashes, hangs
// or ends a sequence early; 2 when a DLL has no helper or Wine to run in.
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
