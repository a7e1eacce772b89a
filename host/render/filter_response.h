// What the DC filter does to tones and to a step, worked out from its
// difference equation (reference_filter.h): y[n] = x[n] - x[n-1] + a y[n-1],
// so H(z) = (1 - z^-1) / (1 - a z^-1). Its coefficient a is fixed, so the
// band it cuts is a fixed fraction of the sample rate: it reaches further up
// at higher rates.
#ifndef ZELM_HOST_RENDER_FILTER_RESPONSE_H
#define ZELM_HOST_RENDER_FILTER_RESPONSE_H

// The level, relative to the passband's nominal unity gain, at which a
// filter's cutoff is read: half the power, -3.01 dB.
constexpr double cutoffGain = 0.70710678118654752;  // 1/sqrt(2)

// The gain |H| for a tone of `hz` at `rate` Hz; 0 at DC, 2 / (1 + a) (just
// over 1) at half the rate.
double dcFilterGain(double hz, int rate);

// The gain in dB, 20 log10 |H|.
double dcFilterGainDb(double hz, int rate);

// Where the gain crosses cutoffGain, in Hz: about 61.5 Hz at 44100 Hz.
double dcFilterCutoffHz(int rate);

// The first sample from which the response to a unit step (a^n) stays within
// `fraction` of zero: 522 samples for 1 %.
int dcFilterSettleSamples(double fraction);

#endif
