// What the Windows bridge costs: linkhost rendering through the 32-bit DLL
// under Wine against the native module, the time each block's round trip
// adds through the engines (native_engine.h, wine_bridge.h) over the chain
// run in this process, and the round trips of a sound server's load. Every
// figure is set against its baseline measured in the same run; absolute
// times on a shared machine are noise. Run by scripts/bench-bridge.
//
//   zelm_bridge_bench [--linkhost=PATH] [--module=PATH] [--dll=PATH]
//                     [--realtime-seconds=S] [--benchmark_...]
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "host/bridge/native_engine.h"
#include "host/bridge/wine_bridge.h"
#include "host/hosting/link_chain.h"
#include "host/hosting/module_loader.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

struct Options {
  std::string linkhost = ZELM_LINKHOST_PATH;
  std::string nativeModule = ZELM_NATIVE_MODULE_PATH;
  std::string dll = ZELM_WIN32_DLL_PATH;
  double realtimeSeconds = 10.0;
};
Options options;

// The render's input: 10 minutes of 16-bit stereo at 44.1 kHz, a tone on a
// DC offset with noise in it, so that the filter has work and every output
// sample is worth comparing. The tiny input is one block's worth.
constexpr std::int32_t renderRate = 44100;
constexpr std::int64_t renderFrames = std::int64_t(600) * renderRate;
constexpr std::int64_t tinyFrames = 256;

bool writeWave(const std::string& path, std::int64_t frames) {
  std::ofstream out(path, std::ios::binary);
  const std::uint32_t dataBytes = std::uint32_t(frames * 2 * 2);
  auto put32 = [&](std::uint32_t v) {
    const char b[4] = {char(v), char(v >> 8), char(v >> 16), char(v >> 24)};
    out.write(b, 4);
  };
  auto put16 = [&](std::uint16_t v) {
    const char b[2] = {char(v), char(v >> 8)};
    out.write(b, 2);
  };
  out.write("RIFF", 4);
  put32(36 + dataBytes);
  out.write("WAVEfmt ", 8);
  put32(16);
  put16(1);  // PCM
  put16(2);
  put32(renderRate);
  put32(renderRate * 4);
  put16(4);
  put16(16);
  out.write("data", 4);
  put32(dataBytes);
  std::uint32_t noise = 12345;
  std::vector<std::int16_t> samples(2 * 4096);
  for (std::int64_t frame = 0; frame < frames;) {
    const std::int64_t run = std::min<std::int64_t>(4096, frames - frame);
    for (std::int64_t i = 0; i < run; ++i, ++frame) {
      const double tone = 0.4 * std::sin(2.0 * M_PI * 440.0 * double(frame) / renderRate);
      for (int channel = 0; channel < 2; ++channel) {
        noise = noise * 1664525u + 1013904223u;
        const double value = 0.2 + tone + 0.05 * (double(noise >> 8) / 16777216.0 - 0.5);
        samples[std::size_t(2 * i + channel)] =
            std::int16_t(std::lround(value * 32767.0));
      }
    }
    out.write(reinterpret_cast<const char*>(samples.data()),
              std::streamsize(run * 2 * sizeof(std::int16_t)));
  }
  return bool(out);
}

// The run's temporary folder with its inputs, made on first use and
// removed at the end of the run.
struct RenderFiles {
  std::string folder, input, tinyInput, nativeOutput, dllOutput, tinyOutput, errors;
  std::string failure;  // why the inputs could not be made

  RenderFiles() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && tmp[0] == '/' ? tmp : "/tmp") +
                          "/bridge-bench-XXXXXX";
    if (mkdtemp(&pattern[0]) == nullptr) {
      failure = "cannot make a temporary folder: " + std::string(std::strerror(errno));
      return;
    }
    folder = pattern;
    input = folder + "/input.wav";
    tinyInput = folder + "/tiny.wav";
    nativeOutput = folder + "/native.wav";
    dllOutput = folder + "/dll.wav";
    tinyOutput = folder + "/tiny-out.wav";
    errors = folder + "/linkhost-errors.txt";
    if (!writeWave(input, renderFrames) || !writeWave(tinyInput, tinyFrames))
      failure = "cannot write the inputs in " + folder;
  }
  ~RenderFiles() {
    for (const std::string* file :
         {&input, &tinyInput, &nativeOutput, &dllOutput, &tinyOutput, &errors})
      if (!file->empty()) unlink(file->c_str());
    if (!folder.empty()) rmdir(folder.c_str());
  }
};

RenderFiles& renderFiles() {
  static RenderFiles files;
  return files;
}

std::string firstLine(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

// Runs linkhost with `arguments` and waits for it; its seconds from start
// to end, or a negative number with why in `error`.
double timeLinkhost(std::vector<std::string> arguments, std::string& error) {
  arguments.insert(arguments.begin(), options.linkhost);
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(&argument[0]);
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, renderFiles().errors.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  const Clock::time_point start = Clock::now();
  pid_t child = 0;
  const int spawned =
      posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    error = "cannot run " + options.linkhost + ": " + std::strerror(spawned);
    return -1.0;
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  const double seconds = secondsSince(start);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    error = "linkhost " + arguments[1] + " failed: " + firstLine(renderFiles().errors);
    return -1.0;
  }
  return seconds;
}

bool usable(const std::string& path) { return access(path.c_str(), R_OK) == 0; }

// The repetitions' times of each whole-process case, for the ratio.
std::map<std::string, std::vector<double>> renderSeconds;

double median(std::vector<double> values) {
  if (values.empty()) return 0.0;
  std::sort(values.begin(), values.end());
  const std::size_t middle = values.size() / 2;
  return values.size() % 2 != 0 ? values[middle]
                                : (values[middle - 1] + values[middle]) / 2.0;
}

std::vector<std::string> renderArguments(const std::string& input,
                                         const std::string& output, bool dll) {
  std::vector<std::string> arguments = {"render", input, "--dc-filter",
                                        "-q",     "-o",  output};
  if (dll) arguments.insert(arguments.end(), {"-m", options.dll});
  return arguments;
}

// A DLL render of the tiny input: Wine's start, the helper's, the DLL's
// loading and the render's setup and end, with one block between them.
std::vector<std::string> wineStartArguments() {
  return renderArguments(renderFiles().tinyInput, renderFiles().tinyOutput, true);
}

// Wine keeps its server for a few seconds after its last program ends; a
// first run pays the server's start, every later one in the run does not.
// One untimed start first, so that every timed run meets the server running.
bool wineWarmedUp(std::string& error) {
  static bool warm = false;
  if (!warm) warm = timeLinkhost(wineStartArguments(), error) >= 0.0;
  return warm;
}

void timeRenders(benchmark::State& state, const std::string& name,
                 const std::vector<std::string>& arguments, bool dll) {
  RenderFiles& files = renderFiles();
  std::string error;
  if (!files.failure.empty()) {
    state.SkipWithError(files.failure.c_str());
    return;
  }
  if (dll && !usable(options.dll)) error = "no DLL at " + options.dll;
  if (error.empty() && dll) wineWarmedUp(error);
  if (!error.empty()) {
    state.SkipWithError(error.c_str());
    return;
  }
  for (auto _ : state) {
    const double seconds = timeLinkhost(arguments, error);
    if (seconds < 0.0) {
      state.SkipWithError(error.c_str());
      return;
    }
    state.SetIterationTime(seconds);
    renderSeconds[name].push_back(seconds);
  }
}

bool sameBytes(const std::string& first, const std::string& second) {
  std::ifstream a(first, std::ios::binary), b(second, std::ios::binary);
  if (!a || !b) return false;
  return std::equal(std::istreambuf_iterator<char>(a), std::istreambuf_iterator<char>(),
                    std::istreambuf_iterator<char>(b), std::istreambuf_iterator<char>());
}

constexpr double renderGoal = 1.5;
constexpr std::int64_t renderBlocks = (renderFrames + 255) / 256;

struct RenderVerdict {
  bool measured = false;
  bool identical = false;
  double nativeSeconds = 0.0, dllSeconds = 0.0, wineStartSeconds = 0.0, ratio = 0.0;
};
RenderVerdict renderVerdict;

// (render_dll - wine_start) / render_native over the medians of the run's
// repetitions, once both outputs are found bit-identical.
void compareRenders(benchmark::State& state) {
  for (auto _ : state) {
  }
  RenderVerdict& verdict = renderVerdict;
  if (renderSeconds["render_native"].empty() || renderSeconds["render_dll"].empty()) {
    state.SkipWithError("needs render_native and render_dll earlier in the same run");
    return;
  }
  verdict.measured = true;
  verdict.identical = sameBytes(renderFiles().nativeOutput, renderFiles().dllOutput);
  if (!verdict.identical) {
    state.SkipWithError("the DLL's output differs from the native module's");
    return;
  }
  if (renderSeconds["wine_start"].empty()) {
    verdict.measured = false;
    state.SkipWithError("needs wine_start earlier in the same run");
    return;
  }
  verdict.nativeSeconds = median(renderSeconds["render_native"]);
  verdict.dllSeconds = median(renderSeconds["render_dll"]);
  verdict.wineStartSeconds = median(renderSeconds["wine_start"]);
  verdict.ratio = (verdict.dllSeconds - verdict.wineStartSeconds) / verdict.nativeSeconds;
  state.counters["native_s"] = verdict.nativeSeconds;
  state.counters["dll_s"] = verdict.dllSeconds;
  state.counters["wine_start_s"] = verdict.wineStartSeconds;
  state.counters["ratio"] = verdict.ratio;
  // What the DLL's render spends per block beyond the native render's.
  state.counters["extra_ns_per_block"] =
      (verdict.dllSeconds - verdict.wineStartSeconds - verdict.nativeSeconds) * 1e9 /
      double(renderBlocks);
}

// The chain of the native module run in this process: the floor of a
// block's round trip, whatever carries it.
class FloorChain {
 public:
  bool start(const ChainSettings& settings, std::string& error) {
    LoadedModule module;
    if (!loadModule(options.nativeModule, module, error)) return false;
    link_abi::LinkHandler* handler = module.factory();
    if (handler == nullptr) {
      error = "the native module's factory returned no handler";
      return false;
    }
    return chain.build(handler, settings, error);
  }
  void runBlock(const double* const* inputs, std::int32_t frames, double* before,
                double* after) {
    chain.runBlock(inputs, frames, before, after);
  }

 private:
  LinkChain chain;
};

ChainSettings renderSettings() {
  ChainSettings settings;
  settings.dcFilter = true;
  return settings;
}

// One input block, run again and again, and where each side's answers go.
struct Blocks {
  std::vector<double> input = std::vector<double>(LinkChain::blockSamples);
  std::vector<double> before = std::vector<double>(LinkChain::blockSamples);
  std::vector<double> after = std::vector<double>(LinkChain::blockSamples);
  std::vector<double> floorBefore = std::vector<double>(LinkChain::blockSamples);
  std::vector<double> floorAfter = std::vector<double>(LinkChain::blockSamples);
  const double* inputs[1] = {input.data()};
  Blocks() {
    for (std::size_t i = 0; i < input.size(); ++i)
      input[i] = 0.2 + 0.4 * std::sin(0.05 * double(i));
  }
};

std::unique_ptr<BlockEngine> startEngine(bool dll, std::string& error) {
  if (!dll) return startNativeEngine(options.nativeModule, renderSettings(), error);
  if (!usable(options.dll)) {
    error = "no DLL at " + options.dll;
    return nullptr;
  }
  if (!wineWarmedUp(error)) return nullptr;
  return startWineEngine(options.dll, "", renderSettings(), error);
}

constexpr int batch = 32;  // blocks between two readings of the clock

// A block through the engine against the same block through the chain in
// this process, alternating batches so that both see the same machine.
void timeBlocks(benchmark::State& state, bool dll) {
  const auto frames = std::int32_t(state.range(0));
  std::string error;
  FloorChain floor;
  std::unique_ptr<BlockEngine> engine = startEngine(dll, error);
  if (engine == nullptr || !floor.start(renderSettings(), error)) {
    state.SkipWithError(error.c_str());
    return;
  }
  Blocks blocks;
  double engineSeconds = 0.0, floorSeconds = 0.0;
  std::int64_t count = 0;
  bool failed = false;
  auto engineBatch = [&] {
    const Clock::time_point start = Clock::now();
    for (int block = 0; block < batch && !failed; ++block)
      failed = !engine->runBlock(blocks.inputs, frames, blocks.before.data(),
                                 blocks.after.data(), error);
    engineSeconds += secondsSince(start);
  };
  auto floorBatch = [&] {
    const Clock::time_point start = Clock::now();
    for (int block = 0; block < batch; ++block)
      floor.runBlock(blocks.inputs, frames, blocks.floorBefore.data(),
                     blocks.floorAfter.data());
    floorSeconds += secondsSince(start);
  };
  bool engineFirst = true;
  for (auto _ : state) {
    if (engineFirst) {
      engineBatch();
      floorBatch();
    } else {
      floorBatch();
      engineBatch();
    }
    engineFirst = !engineFirst;
    count += batch;
    if (failed) break;
  }
  if (failed || !engine->finish(error)) {
    state.SkipWithError(error.c_str());
    return;
  }
  // Both sides have run the same blocks, so their last answers agree bit
  // for bit; an engine that loses or garbles a block does not.
  if (blocks.before != blocks.floorBefore || blocks.after != blocks.floorAfter) {
    state.SkipWithError("the engine's last block differs from the chain's in-process");
    return;
  }
  state.counters["block_ns"] = engineSeconds * 1e9 / double(count);
  state.counters["floor_ns"] = floorSeconds * 1e9 / double(count);
  state.counters["overhead_ns"] = (engineSeconds - floorSeconds) * 1e9 / double(count);
  state.SetItemsProcessed(count);
}

// A sound server's load: 256-frame blocks at 48 kHz, each started on its
// period (sleep_until, as a server's thread wakes for its next cycle), and
// the time from the block's start to its answer.
void timeRealtimeLoad(benchmark::State& state, bool dll) {
  constexpr std::int32_t frames = 256;
  const auto period = std::chrono::nanoseconds(std::int64_t(1e9 * frames / 48000.0));
  std::string error;
  std::unique_ptr<BlockEngine> engine = startEngine(dll, error);
  if (engine == nullptr) {
    state.SkipWithError(error.c_str());
    return;
  }
  Blocks blocks;
  const auto count = std::int64_t(options.realtimeSeconds * 48000.0 / frames);
  std::vector<double> roundTrips;
  roundTrips.reserve(std::size_t(count));
  bool failed = false;
  for (auto _ : state) {
    // A few blocks first, as a player starts before its stream does.
    for (int block = 0; block < 16 && !failed; ++block)
      failed = !engine->runBlock(blocks.inputs, frames, blocks.before.data(),
                                 blocks.after.data(), error);
    Clock::time_point next = Clock::now() + period;
    for (std::int64_t block = 0; block < count && !failed; ++block, next += period) {
      std::this_thread::sleep_until(next);
      const Clock::time_point start = Clock::now();
      failed = !engine->runBlock(blocks.inputs, frames, blocks.before.data(),
                                 blocks.after.data(), error);
      roundTrips.push_back(secondsSince(start) * 1e6);
    }
    state.SetIterationTime(double(count) * std::chrono::duration<double>(period).count());
  }
  if (failed || !engine->finish(error)) {
    state.SkipWithError(error.c_str());
    return;
  }
  std::sort(roundTrips.begin(), roundTrips.end());
  const double periodMicroseconds =
      std::chrono::duration<double, std::micro>(period).count();
  state.counters["median_us"] = roundTrips[roundTrips.size() / 2];
  state.counters["p99_us"] = roundTrips[roundTrips.size() * 99 / 100];
  state.counters["worst_us"] = roundTrips.back();
  state.counters["period_us"] = periodMicroseconds;
  state.counters["over_period"] =
      double(roundTrips.end() -
             std::upper_bound(roundTrips.begin(), roundTrips.end(), periodMicroseconds));
}

// The console table as usual, and the median of each counter kept for the
// summary.
class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      const bool aggregate = run.run_type == Run::RT_Aggregate;
      if (run.error_occurred)
        failed.push_back(run.benchmark_name() + ": " + run.error_message);
      if (run.error_occurred || (aggregate && run.aggregate_name != "median")) continue;
      const std::string name = run.run_name.function_name +
                               (run.run_name.args.empty() ? "" : "/" + run.run_name.args);
      if (!aggregate && medians.count(name) != 0) continue;
      for (const auto& counter : run.counters)
        figures[name][counter.first] = double(counter.second.value);
      if (aggregate) medians[name] = true;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  // Every run that ended with an error: a case that could not measure (a
  // DLL that did not render, an engine whose blocks differ from the chain's)
  // fails the benchmark as a difference in the outputs does.
  std::vector<std::string> failed;
  double figure(const std::string& name, const std::string& counter) const {
    auto run = figures.find(name);
    if (run == figures.end()) return -1.0;
    auto found = run->second.find(counter);
    return found == run->second.end() ? -1.0 : found->second;
  }

 private:
  std::map<std::string, std::map<std::string, double>> figures;
  std::map<std::string, bool> medians;
};

void printSummary(const SummaryReporter& reporter) {
  const RenderVerdict& v = renderVerdict;
  std::printf("\n");
  if (v.measured && !v.identical)
    std::printf("render: FAILED: the DLL's output differs from the native module's\n");
  else if (v.measured)
    std::printf(
        "render of 10 min stereo 16-bit, DC filter (medians): native %.3f s, DLL %.3f s, "
        "Wine's start %.3f s: (DLL - start) / native = %.2fx, goal <= %.1fx: %s; outputs "
        "bit-identical\n",
        v.nativeSeconds, v.dllSeconds, v.wineStartSeconds, v.ratio, renderGoal,
        v.ratio <= renderGoal ? "met" : "NOT met");
  bool header = false;
  for (const char* engine : {"block_native", "block_dll"})
    for (int frames : {1, 64, 256}) {
      const std::string name = std::string(engine) + "/" + std::to_string(frames);
      const double overhead = reporter.figure(name, "overhead_ns");
      if (overhead < 0.0 && reporter.figure(name, "block_ns") < 0.0) continue;
      if (!header)
        std::printf("%-18s %12s %12s %12s\n", "per block", "engine ns", "in-process ns",
                    "overhead ns");
      header = true;
      std::printf("%-18s %12.0f %12.0f %12.0f\n", name.c_str(),
                  reporter.figure(name, "block_ns"), reporter.figure(name, "floor_ns"),
                  overhead);
    }
  for (const char* name : {"realtime_dll", "realtime_native"}) {
    if (reporter.figure(name, "worst_us") < 0.0) continue;
    std::printf(
        "%s: 256 frames at 48 kHz every %.0f us: round trip median %.0f us, 99th "
        "percentile %.0f us, worst %.0f us, %.0f over the period\n",
        name, reporter.figure(name, "period_us"), reporter.figure(name, "median_us"),
        reporter.figure(name, "p99_us"), reporter.figure(name, "worst_us"),
        reporter.figure(name, "over_period"));
  }
}

// Takes this program's own options out of argv; false on one it does not know.
bool readOptions(int& argc, char** argv) {
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    auto value = [&](const char* name, std::string& into) {
      const std::string prefix = std::string(name) + "=";
      if (argument.compare(0, prefix.size(), prefix) != 0) return false;
      into = argument.substr(prefix.size());
      return true;
    };
    std::string seconds;
    if (value("--linkhost", options.linkhost) ||
        value("--module", options.nativeModule) || value("--dll", options.dll))
      continue;
    if (value("--realtime-seconds", seconds)) {
      options.realtimeSeconds = std::atof(seconds.c_str());
      if (options.realtimeSeconds <= 0.0) {
        std::fprintf(stderr, "--realtime-seconds needs a positive number\n");
        return false;
      }
      continue;
    }
    argv[kept++] = argv[i];
  }
  argc = kept;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (!readOptions(argc, argv) || benchmark::ReportUnrecognizedArguments(argc, argv))
    return 1;
  using benchmark::RegisterBenchmark;
  RegisterBenchmark("render_native",
                    [](benchmark::State& state) {
                      timeRenders(state, "render_native",
                                  renderArguments(renderFiles().input,
                                                  renderFiles().nativeOutput, false),
                                  false);
                    })
      ->Iterations(1)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
  RegisterBenchmark(
      "render_dll",
      [](benchmark::State& state) {
        timeRenders(state, "render_dll",
                    renderArguments(renderFiles().input, renderFiles().dllOutput, true),
                    true);
      })
      ->Iterations(1)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
  RegisterBenchmark("wine_start",
                    [](benchmark::State& state) {
                      timeRenders(state, "wine_start", wineStartArguments(), true);
                    })
      ->Iterations(1)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
  RegisterBenchmark("render_ratio", compareRenders)->Iterations(1)->Repetitions(1);
  for (bool dll : {false, true})
    RegisterBenchmark(dll ? "block_dll" : "block_native",
                      [dll](benchmark::State& state) { timeBlocks(state, dll); })
        ->Arg(1)
        ->Arg(64)
        ->Arg(256);
  for (bool dll : {true, false})
    RegisterBenchmark(dll ? "realtime_dll" : "realtime_native",
                      [dll](benchmark::State& state) { timeRealtimeLoad(state, dll); })
        ->Iterations(1)
        ->Repetitions(1)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
  SummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  printSummary(reporter);
  benchmark::Shutdown();
  for (const std::string& failure : reporter.failed)
    std::fprintf(stderr, "failed: %s\n", failure.c_str());
  const bool outputsDiffer = renderVerdict.measured && !renderVerdict.identical;
  return outputsDiffer || !reporter.failed.empty() ? 1 : 0;
}
