/*
 * Measures how a module's link with its DC filter on treats sound, and sets the result beside the
 * filter's formula. runResponse starts the engine and renders an impulse and a step in one pass;
 * analyse then turns the impulse into gains by a Fourier transform and reads the settling time off
 * the step. The resulting MeasuredResponse feeds the plot, the JSON report and the text report.
 * The steps share one error string, and the first failure ends the run, with an ending signal
 * looked for before that string is reported. Output files are opened before the engine starts, and
 * the plot is committed before the JSON is written.
 */
#include "host/render/response.h"

#include <fftw3.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>

#include "host/bridge/module_choice.h"
#include "host/bridge/wine_bridge.h"
#include "host/hosting/module_loader.h"
#include "host/render/filter_response.h"
#include "host/render/plot.h"
#include "host/render/response_plot.h"
#include "host/system/command_status.h"
#include "host/system/exit_status.h"
#include "host/system/interruption.h"
#include "host/system/json.h"
#include "host/system/pending_file.h"
#include "host/system/report_file.h"
#include "host/system/standard_streams.h"
#include "host/system/subprocess.h"

namespace {

// The transform's length: at least the next power of two above a second, so
// that the bins lie less than 1 Hz apart, and never less than 65536 frames,
// by when the impulse response of a sound filter has long died away (a^65536
// is far below the smallest double).
constexpr int shortestMeasurement = 65536;

// Sets how densely analyse spaces the curve's points, which are even on a logarithmic frequency
// axis.
constexpr int pointsPerDecade = 40;
// The frequencies that get a gain row of their own in both reports, apart from the curve's points.
constexpr double attenuationHz[] = {20, 50, 100};

// At 48000 Hz the starting 65536 frames already suffice; at 96000 Hz one doubling gives 131072, so
// the bins lie about 0.73 Hz apart.
int measurementFrames(int rate) {
  int frames = shortestMeasurement;
  while (frames < rate) frames *= 2;
  return frames;
}

// What the module made of the impulse (left) and the step (right).
struct Rendered {
  // Both vectors hold one value per rendered frame, so an index is a time in samples from the
  // start of the input.
  std::vector<double> impulse;
  std::vector<double> step;
};

// Each channel is filtered on its own, so one render measures both.
bool renderImpulseAndStep(BlockEngine& engine, int frames, Rendered& rendered,
                          std::string& error) {
  rendered.impulse.reserve(std::size_t(frames));
  rendered.step.reserve(std::size_t(frames));
  // Samples are interleaved, left then right, so frame n sits at 2n and 2n + 1. The same buffer is
  // refilled for each block, and the pointer in inputs stays valid throughout.
  double input[LinkChain::blockSamples] = {};
  const double* inputs[1] = {input};
  double before[LinkChain::blockSamples];
  double after[LinkChain::blockSamples];
  for (int first = 0; first < frames; first += LinkChain::maxFrames) {
    // This return leaves error unset, so the caller has to look at endingSignal before it reports
    // a failure.
    if (endingSignal() != 0) return false;
    const int count = std::min(LinkChain::maxFrames, frames - first);
    for (int frame = 0; frame < count; ++frame) {
      // The test is on the frame's place in the whole render. Testing frame alone would put a new
      // impulse at the start of every block.
      input[2 * frame] = first + frame == 0 ? 1.0 : 0.0;
      input[2 * frame + 1] = 1.0;
    }
    // The samples before the filter have to be given room but are not used; the measurement is
    // taken from after.
    if (!engine.runBlock(inputs, count, before, after, error)) return false;
    for (int frame = 0; frame < count; ++frame) {
      rendered.impulse.push_back(after[2 * frame]);
      rendered.step.push_back(after[2 * frame + 1]);
    }
  }
  // A render counts as measured only if the engine also ends without an error.
  return engine.finish(error);
}

// |X[k]| for k from 0 to half the length: the gain at k × rate / length Hz.
std::vector<double> gainsOf(const std::vector<double>& impulseResponse) {
  // A real input of this length has length / 2 + 1 distinct bins, from 0 Hz to half the rate. FFTW
  // does not scale the forward transform, and a unit impulse holds 1 in every bin, so the
  // magnitudes are gains as they stand.
  const int length = static_cast<int>(impulseResponse.size());
  struct FftwFree {
    void operator()(void* memory) const { fftw_free(memory); }
  };
  std::unique_ptr<double, FftwFree> in(fftw_alloc_real(std::size_t(length)));
  std::unique_ptr<fftw_complex, FftwFree> out(
      fftw_alloc_complex(std::size_t(length / 2 + 1)));
  // The input is copied in after planning because FFTW may overwrite the arrays while it plans,
  // with flags other than FFTW_ESTIMATE. Filling them afterwards keeps the code right whichever
  // flag is used.
  fftw_plan plan = fftw_plan_dft_r2c_1d(length, in.get(), out.get(), FFTW_ESTIMATE);
  std::copy(impulseResponse.begin(), impulseResponse.end(), in.get());
  fftw_execute(plan);
  fftw_destroy_plan(plan);
  std::vector<double> gains(std::size_t(length / 2 + 1));
  for (std::size_t k = 0; k < gains.size(); ++k)
    gains[k] = std::hypot(out.get()[k][0], out.get()[k][1]);
  return gains;
}

// Between the bins, the gain is read off a straight line: they lie under
// 1 Hz apart, where the response changes by hundredths of a dB.
double gainAt(const std::vector<double>& gains, double hz, int rate) {
  // The transform's length is recovered from the number of bins. With 65536 frames at 48000 Hz, 20
  // Hz falls at bin 27.31, so the result is about 0.69 of bin 27 and 0.31 of bin 28.
  const double bin = hz * double(2 * (gains.size() - 1)) / rate;
  const std::size_t below = std::size_t(bin);
  // Half the rate lands exactly on the last bin, which has no neighbour above; this keeps the read
  // inside the vector for that and anything higher.
  if (below + 1 >= gains.size()) return gains.back();
  const double t = bin - double(below);
  return gains[below] * (1 - t) + gains[below + 1] * t;
}

// Where the gain first rises to cutoffGain, between the bins by the power;
// NaN when it starts there already or never gets there.
double cutoffOf(const std::vector<double>& gains, int rate) {
  // The comparison is made on squared gains, so cutoffGain is squared once here.
  const double half = cutoffGain * cutoffGain;
  const double binHz = rate / double(2 * (gains.size() - 1));
  if (gains[0] * gains[0] >= half) return NAN;
  for (std::size_t k = 1; k < gains.size(); ++k) {
    const double low = gains[k - 1] * gains[k - 1];
    const double high = gains[k] * gains[k];
    // The bin below is known to be under half, or an earlier pass would have returned, so high -
    // low is above zero. If half lies midway between bins 6 and 7, the answer is 6.5 bins: about
    // 4.76 Hz at 48000 Hz with 65536 frames.
    if (high >= half) return (double(k - 1) + (half - low) / (high - low)) * binHz;
  }
  return NAN;
}

// The first sample from which the step response stays within settleFraction
// of zero, or -1 when it is still outside at the end.
int settleOf(const std::vector<double>& step) {
  // The search runs back from the end, so an early dip into the tolerance that is left again does
  // not count. If sample 479 is the last one outside, the result is 480; if none is outside it is
  // 0. An empty response gives -1.
  std::size_t settled = step.size();
  while (settled > 0 && std::fabs(step[settled - 1]) <= settleFraction) --settled;
  if (settled == step.size()) return -1;
  return static_cast<int>(settled);
}

// A gain of 1 gives 0 dB, and a gain of 0 gives minus infinity.
double decibels(double gain) { return 20 * std::log10(gain); }

// Takes the rendering by non-const reference because the step response is moved out of it at the
// end; the impulse stays.
MeasuredResponse analyse(Rendered& rendered, int rate) {
  MeasuredResponse response;
  response.rate = rate;
  response.frames = static_cast<int>(rendered.impulse.size());
  const std::vector<double> gains = gainsOf(rendered.impulse);
  const double highest = rate / 2.0;
  // A span of 3.01 decades at 40 points each gives 120.4, rounded up to 121 intervals and so 122
  // points. The minimum of 2 keeps count - 1 from being zero in the division below.
  const int count = std::max(
      2, int(std::ceil(std::log10(highest / lowestPlottedHz) * pointsPerDecade)) + 1);
  for (int i = 0; i < count; ++i) {
    // The last point is set to half the rate directly, so that rounding in pow cannot move it off
    // the end of the range.
    const double hz = i + 1 == count
                          ? highest
                          : lowestPlottedHz * std::pow(highest / lowestPlottedHz,
                                                       double(i) / (count - 1));
    response.points.push_back(
        {hz, decibels(gainAt(gains, hz, rate)), dcFilterGainDb(hz, rate)});
    // The difference is taken at the plotted points, not at every bin, and its sign is dropped.
    response.largestDifferenceDb =
        std::max(response.largestDifferenceDb,
                 std::fabs(response.points.back().db - response.points.back().formulaDb));
  }
  // A frequency above half the rate would get the last bin's gain, since gainAt stops there.
  for (const double hz : attenuationHz)
    response.attenuation.push_back(
        {hz, decibels(gainAt(gains, hz, rate)), dcFilterGainDb(hz, rate)});
  response.cutoffHz = cutoffOf(gains, rate);
  response.formulaCutoffHz = dcFilterCutoffHz(rate);
  // This has to come before the move of rendered.step below, which takes the samples away.
  response.settleSamples = settleOf(rendered.step);
  response.formulaSettleSamples = dcFilterSettleSamples(settleFraction);
  response.step = std::move(rendered.step);
  return response;
}

// The format must take exactly one double. Text beyond 63 characters is cut off, which the short
// number formats used here stay well under for ordinary values.
std::string formatted(const char* format, double value) {
  char text[64];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

// NaN is cutoffOf's answer when no crossing was found, and is shown as a word.
std::string hzText(double hz) {
  return std::isnan(hz) ? "none" : formatted("%.2f Hz", hz);
}

// 480 samples at 48000 Hz become "10.00 ms"; a negative count is settleOf's mark for a step still
// outside the tolerance.
std::string millisecondsText(int samples, int rate) {
  if (samples < 0) return "not settled";
  return formatted("%.2f ms", 1000.0 * samples / rate);
}

// The module's path and the plot's name are appended to the string directly, because they can be
// of any length; the table rows go through a fixed buffer that would cut them off.
std::string textReport(const MeasuredResponse& response, const ModuleChoice& module,
                       const std::string& plot) {
  std::string text = "module:   " + module.path + " (" +
                     (module.windows ? "Windows DLL, hosted under Wine" : "native") +
                     ")\n";
  text +=
      "measured: a unit impulse and a unit DC step through one link with its DC\n"
      "          filter on, " +
      std::to_string(response.frames) + " frames each at " +
      std::to_string(response.rate) + " Hz\n";
  if (!plot.empty()) text += "plot:     " + plot + "\n";
  char line[160];
  std::snprintf(line, sizeof line, "\n%-22s %12s %12s\n", "", "measured", "formula");
  text += line;
  std::snprintf(line, sizeof line, "%-22s %12s %12s\n", "-3 dB frequency",
                hzText(response.cutoffHz).c_str(),
                hzText(response.formulaCutoffHz).c_str());
  text += line;
  for (const ResponsePoint& point : response.attenuation) {
    std::snprintf(line, sizeof line, "%-22s %12s %12s\n",
                  formatted("gain at %.0f Hz", point.hz).c_str(),
                  formatted("%.2f dB", point.db).c_str(),
                  formatted("%.2f dB", point.formulaDb).c_str());
    text += line;
  }
  std::snprintf(line, sizeof line, "%-22s %12s %12s\n", "DC step within 1 %",
                millisecondsText(response.settleSamples, response.rate).c_str(),
                millisecondsText(response.formulaSettleSamples, response.rate).c_str());
  text += line;
  std::snprintf(line, sizeof line,
                "\nlargest difference from the formula, %.0f Hz to %.0f Hz: %.4f dB\n",
                lowestPlottedHz, response.rate / 2.0, response.largestDifferenceDb);
  text += line;
  return text;
}

// Raised when a key of the JSON report goes or changes its meaning, not
// when one is added.
constexpr int reportSchemaVersion = 1;

// Null for a step that had not settled by the end of the measurement.
JsonValue framesOrNull(int frames) {
  return frames < 0 ? JsonValue() : JsonValue(frames);
}

// The mark -1 has to be caught before the conversion, or it would come out as a small negative
// time.
JsonValue millisecondsOrNull(int frames, int rate) {
  return frames < 0 ? JsonValue() : JsonValue(1000.0 * frames / rate);
}

JsonValue pointJson(const ResponsePoint& point) {
  return JsonValue::object({{"frequency_hz", point.hz},
                            {"gain_db", point.db},
                            {"formula_gain_db", point.formulaDb}});
}

std::string jsonReport(const MeasuredResponse& response, const ModuleChoice& module,
                       const std::string& plot) {
  JsonValue attenuation = JsonValue::array();
  for (const ResponsePoint& point : response.attenuation)
    attenuation.push(pointJson(point));
  // The curve has far more entries than the other arrays, and this layout gives each point a line
  // of its own.
  JsonValue points = JsonValue::array(JsonValue::Layout::linePerItem);
  for (const ResponsePoint& point : response.points) points.push(pointJson(point));
  const JsonValue document = JsonValue::object(
      {{"schema_version", reportSchemaVersion},
       {"module", module.path},
       {"kind", module.windows ? "windows" : "native"},
       {"sample_rate_hz", response.rate},
       {"measurement_frames", response.frames},
       {"plot", plot.empty() ? JsonValue() : JsonValue(plot)},
       {"cutoff_gain_db", decibels(cutoffGain)},
       {"cutoff_hz", response.cutoffHz},
       {"formula_cutoff_hz", response.formulaCutoffHz},
       {"attenuation", std::move(attenuation)},
       {"settle_tolerance", settleFraction},
       {"settle_frames", framesOrNull(response.settleSamples)},
       {"formula_settle_frames", framesOrNull(response.formulaSettleSamples)},
       {"settle_ms", millisecondsOrNull(response.settleSamples, response.rate)},
       {"formula_settle_ms",
        millisecondsOrNull(response.formulaSettleSamples, response.rate)},
       {"largest_difference_db", response.largestDifferenceDb},
       {"points", std::move(points)}},
      JsonValue::Layout::linePerItem);
  return document.documentText();
}

int fail(const std::string& reason) { return commandFailed(reason); }

int interrupted() { return interruptedBySignal("nothing was measured"); }

}  // namespace

// Returns at the first step that fails. What can be refused cheaply, such as a lacking plotter or
// two outputs in one place, is checked before the engine starts.
int runResponse(const ResponseOptions& options) {
  std::string error;
  limitHelperAnswers(options.timeoutMilliseconds);
  PendingFile::reportFileSizeLimitAsError();

  std::string plotter;
  PendingFile plotFile;
  if (!options.plot.empty()) {
    plotter = findPlotter(error);
    if (plotter.empty()) return fail(error);
    if (!plotFile.create(options.plot, error)) return fail(error);
  }
  if (!options.plot.empty() && !options.jsonFile.empty() &&
      samePlace(options.plot, options.jsonFile))
    return fail("the JSON report and the plot cannot both be " + options.plot);
  ReportFile jsonFile;
  if (!jsonFile.create(options.jsonFile, error)) return fail(error);
  const ModuleChoice module = chooseModule(options.module, options.bridge);
  ChainSettings settings;
  // The filter is the thing being measured, so it is switched on here whatever the settings'
  // default.
  settings.dcFilter = true;
  std::unique_ptr<BlockEngine> engine = startEngine(module, settings, error);
  if (engine == nullptr) return endingSignal() != 0 ? interrupted() : fail(error);
  Rendered rendered;
  const bool measured =
      renderImpulseAndStep(*engine, measurementFrames(options.rate), rendered, error);
  // The engine is let go as soon as the samples are in hand, before the analysis and the drawing.
  engine.reset();
  // Checked ahead of measured, because an interrupted render returns false with no reason in
  // error. A signal that came after the last block ends the run here too.
  if (endingSignal() != 0) return interrupted();
  if (!measured) return fail(error);
  const MeasuredResponse response = analyse(rendered, options.rate);

  if (!options.plot.empty()) {
    // A timeout of 0 stands for the default limit.
    const int limit = options.timeoutMilliseconds > 0 ? options.timeoutMilliseconds
                                                      : defaultAnswerMilliseconds;
    const bool drawn = drawResponsePlot(plotter, response, plotFile, limit, error);
    // Looked at before drawn, so that a plotter stopped by the signal is not reported as a drawing
    // error, and before the commit, so that an interrupted run does not put its plot in place.
    if (endingSignal() != 0) return interrupted();
    if (!drawn || !plotFile.commit(error)) return fail(error);
  }
  const std::string json = jsonReport(response, module, options.plot);
  // The plot, if there is one, is already in place by now, so the message says that it was
  // written.
  if (!jsonFile.write(json, error))
    return fail(options.plot.empty() ? error
                                     : error + " (" + options.plot + " was written)");
  // Collects the names of the files written, separated by a comma when there are both, to go with
  // the final report.
  std::string written = options.plot;
  if (jsonFile.wanted()) written += (written.empty() ? "" : ", ") + jsonFile.target();
  // Tested before quiet, so a run asked for both still prints its JSON.
  if (options.json) return writeReport(STDOUT_FILENO, json, written);
  if (options.quiet) return exitOk;
  // Standard output carries the picture itself.
  return writeReport(plotFile.isStandardOutput() ? STDERR_FILENO : STDOUT_FILENO,
                     textReport(response, module, options.plot), written);
}
