// Each scenario times the link and its baseline side by side in the same
// run, alternating batches of blocks so that both see the same machine, and
// reports the ratio of their times. Absolute times on a shared machine are
// noise; the ratio is the figure.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <string>

#include "bench/scenarios.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int batch = 32;  // blocks between two readings of the clock

template <typename Side>
double secondsFor(Side side) {
  const Clock::time_point start = Clock::now();
  for (int block = 0; block < batch; ++block) side();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void runScenario(benchmark::State& state, const bench::ScenarioInfo& info) {
  std::unique_ptr<bench::Scenario> scenario = info.make();
  std::string why;
  scenario->link();
  scenario->baseline();
  if (!scenario->outputsAgree(why)) {
    state.SkipWithError(("at start, the link and its baseline disagree: " + why).c_str());
    return;
  }
  auto link = [&] { scenario->link(); };
  auto baseline = [&] { scenario->baseline(); };
  double linkSeconds = 0.0, baselineSeconds = 0.0;
  std::int64_t blocks = 0;
  bool linkFirst = true;
  for (auto _ : state) {
    if (linkFirst) {
      linkSeconds += secondsFor(link);
      baselineSeconds += secondsFor(baseline);
    } else {
      baselineSeconds += secondsFor(baseline);
      linkSeconds += secondsFor(link);
    }
    linkFirst = !linkFirst;
    blocks += batch;
  }
  if (!scenario->outputsAgree(why)) {
    state.SkipWithError(("the link and its baseline disagree: " + why).c_str());
    return;
  }
  state.counters["link_ns"] = linkSeconds * 1e9 / double(blocks);
  state.counters["base_ns"] = baselineSeconds * 1e9 / double(blocks);
  state.counters["ratio"] = linkSeconds / baselineSeconds;
  state.SetItemsProcessed(blocks);
}

struct Figures {
  double linkNs = 0.0, baselineNs = 0.0, ratio = 0.0, ratioStddev = 0.0;
};

// The console table as usual, and the figures of each scenario kept for the
// summary: the median of the repetitions when there are several.
class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      const bool median =
          run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "stddev") {
        auto found = run.counters.find("ratio");
        if (found != run.counters.end())
          stddevs[run.run_name.function_name] = double(found->second.value);
        continue;
      }
      if (run.error_occurred || (run.run_type == Run::RT_Aggregate && !median)) continue;
      const std::string name = run.run_name.function_name;
      if (!median && medians.count(name) != 0) continue;
      auto value = [&](const char* counter) {
        auto found = run.counters.find(counter);
        return found == run.counters.end() ? 0.0 : double(found->second.value);
      };
      figures[name] = {value("link_ns"), value("base_ns"), value("ratio")};
      if (median) medians[name] = true;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, Figures> figures;
  std::map<std::string, bool> medians;
  std::map<std::string, double> stddevs;
};

void printSummary(const SummaryReporter& reporter) {
  std::printf("\n%-32s %10s %10s %7s %6s  %s\n", "per block of 256 frames x 2", "link ns",
              "base ns", "ratio", "goal", "link against baseline");
  for (const bench::ScenarioInfo& info : bench::scenarios()) {
    auto found = reporter.figures.find(info.name);
    if (found == reporter.figures.end()) continue;
    const Figures& f = found->second;
    char goal[16] = "-";
    if (info.goal > 0.0)
      std::snprintf(goal, sizeof goal, "%s%.2f", f.ratio <= info.goal ? "<=" : "> ",
                    info.goal);
    std::printf("%-32s %10.1f %10.1f %7.3f %6s  %s / %s\n", info.name, f.linkNs,
                f.baselineNs, f.ratio, goal, info.linkSide, info.baselineSide);
  }
  // The same figures for scripts/bench to merge with the Windows build's:
  // name, link ns, floor ns, ratio, the ratio's standard deviation.
  for (const bench::ScenarioInfo& info : bench::scenarios()) {
    auto found = reporter.figures.find(info.name);
    if (found == reporter.figures.end()) continue;
    auto stddev = reporter.stddevs.find(info.name);
    std::printf("row %s %.1f %.1f %.3f %.3f\n", info.name, found->second.linkNs,
                found->second.baselineNs, found->second.ratio,
                stddev == reporter.stddevs.end() ? 0.0 : stddev->second);
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  std::string why;
  if (!bench::fastFilterMatchesReference(why)) {
    std::fprintf(stderr, "the baselines' filter differs from the reference filter: %s\n",
                 why.c_str());
    return 1;
  }
  for (const bench::ScenarioInfo& info : bench::scenarios())
    benchmark::RegisterBenchmark(
        info.name, [&info](benchmark::State& state) { runScenario(state, info); });
  SummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  printSummary(reporter);
  benchmark::Shutdown();
  return 0;
}
