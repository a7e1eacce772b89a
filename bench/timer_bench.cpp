// The benchmarks where Google Benchmark is not at hand (the 32-bit Windows
// build, run under Wine): the same scenarios, each link side timed against
// its baseline in the same run with the system's performance counter,
// alternating batches of blocks so that both sides see the same machine.
//
// Usage: zelm_timer_bench [REPETITIONS [SECONDS_PER_REPETITION]]
//
// One line per scenario, of medians over the repetitions, ready to merge
// with the native build's summary:
//   row NAME LINK_NS BASELINE_NS RATIO RATIO_STDDEV RATIO_MIN RATIO_MAX
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/scenarios.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <chrono>
#endif

namespace {

constexpr int batch = 32;  // blocks between two readings of the counter

std::int64_t ticks() {
#ifdef _WIN32
  LARGE_INTEGER now;
  QueryPerformanceCounter(&now);
  return now.QuadPart;
#else
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
#endif
}

double ticksPerSecond() {
#ifdef _WIN32
  LARGE_INTEGER frequency;
  QueryPerformanceFrequency(&frequency);
  return double(frequency.QuadPart);
#else
  return 1e9;
#endif
}

template <typename Side>
std::int64_t ticksFor(Side side) {
  const std::int64_t start = ticks();
  for (int block = 0; block < batch; ++block) side();
  return ticks() - start;
}

struct Repetition {
  double linkNs, baselineNs, ratio;
};

Repetition repeat(bench::Scenario& scenario, double seconds) {
  auto link = [&] { scenario.link(); };
  auto baseline = [&] { scenario.baseline(); };
  const double perSecond = ticksPerSecond();
  const std::int64_t budget = std::int64_t(seconds * perSecond);
  std::int64_t linkTicks = 0, baselineTicks = 0, blocks = 0;
  bool linkFirst = true;
  while (linkTicks + baselineTicks < budget) {
    if (linkFirst) {
      linkTicks += ticksFor(link);
      baselineTicks += ticksFor(baseline);
    } else {
      baselineTicks += ticksFor(baseline);
      linkTicks += ticksFor(link);
    }
    linkFirst = !linkFirst;
    blocks += batch;
  }
  const double nsPerTick = 1e9 / perSecond;
  return {double(linkTicks) * nsPerTick / double(blocks),
          double(baselineTicks) * nsPerTick / double(blocks),
          double(linkTicks) / double(baselineTicks)};
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t middle = values.size() / 2;
  return values.size() % 2 != 0 ? values[middle]
                                : (values[middle - 1] + values[middle]) / 2.0;
}

double standardDeviation(const std::vector<double>& values) {
  if (values.size() < 2) return 0.0;
  double mean = 0.0;
  for (double value : values) mean += value;
  mean /= double(values.size());
  double squares = 0.0;
  for (double value : values) squares += (value - mean) * (value - mean);
  return std::sqrt(squares / double(values.size() - 1));
}

}  // namespace

int main(int argc, char** argv) {
  const int repetitions = argc > 1 ? std::atoi(argv[1]) : 9;
  const double seconds = argc > 2 ? std::atof(argv[2]) : 0.5;
  if (repetitions < 1 || !(seconds > 0.0)) {
    std::fprintf(stderr, "usage: %s [REPETITIONS [SECONDS_PER_REPETITION]]\n", argv[0]);
    return 2;
  }
  std::string why;
  if (!bench::fastFilterMatchesReference(why)) {
    std::fprintf(stderr, "the baselines' filter differs from the reference filter: %s\n",
                 why.c_str());
    return 1;
  }
  int status = 0;
  for (const bench::ScenarioInfo& info : bench::scenarios()) {
    std::unique_ptr<bench::Scenario> scenario = info.make();
    scenario->link();
    scenario->baseline();
    if (!scenario->outputsAgree(why)) {
      std::fprintf(stderr, "%s: the link and its baseline disagree: %s\n", info.name,
                   why.c_str());
      status = 1;
      continue;
    }
    repeat(*scenario, seconds / 5);  // warm-up
    std::vector<double> linkNs, baselineNs, ratios;
    for (int i = 0; i < repetitions; ++i) {
      const Repetition r = repeat(*scenario, seconds);
      linkNs.push_back(r.linkNs);
      baselineNs.push_back(r.baselineNs);
      ratios.push_back(r.ratio);
    }
    if (!scenario->outputsAgree(why)) {
      std::fprintf(stderr, "%s: the link and its baseline disagree: %s\n", info.name,
                   why.c_str());
      status = 1;
      continue;
    }
    std::printf("row %s %.1f %.1f %.3f %.3f %.3f %.3f\n", info.name, median(linkNs),
                median(baselineNs), median(ratios), standardDeviation(ratios),
                *std::min_element(ratios.begin(), ratios.end()),
                *std::max_element(ratios.begin(), ratios.end()));
    std::fflush(stdout);
  }
  return status;
}
