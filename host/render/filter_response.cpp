#include "host/render/filter_response.h"

#include <cmath>

#include "host/hosting/reference_filter.h"

namespace {

constexpr double pi = 3.14159265358979323846;

}  // namespace

double dcFilterGain(double hz, int rate) {
  const double a = referenceCoefficient;
  const double w = 2 * pi * hz / rate;
  // |1 - e^-jw|^2 = 4 sin^2(w/2), and |1 - a e^-jw|^2 = (1 - a)^2 + 4 a sin^2(w/2):
  // in this form nothing cancels at the low frequencies the filter is about.
  const double s = std::sin(w / 2);
  return std::sqrt(4 * s * s / ((1 - a) * (1 - a) + 4 * a * s * s));
}

double dcFilterGainDb(double hz, int rate) {
  return 20 * std::log10(dcFilterGain(hz, rate));
}

double dcFilterCutoffHz(int rate) {
  // |H|^2 = 1/2 where 4 sin^2(w/2) (2 - a) = (1 - a)^2.
  const double a = referenceCoefficient;
  const double w = 2 * std::asin((1 - a) / std::sqrt(4 * (2 - a)));
  return w * rate / (2 * pi);
}

int dcFilterSettleSamples(double fraction) {
  return static_cast<int>(std::ceil(std::log(fraction) / std::log(referenceCoefficient)));
}
