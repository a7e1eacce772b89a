#include "host/render/render.h"

#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "host/bridge/hosting_session.h"
#include "host/bridge/module_choice.h"
#include "host/render/audio_files.h"
#include "host/render/demo_signal.h"
#include "host/render/plot.h"
#include "host/render/progress.h"
#include "host/render/summary.h"
#include "host/system/command_status.h"
#include "host/system/exit_status.h"
#include "host/system/interruption.h"
#include "host/system/pending_file.h"
#include "host/system/standard_streams.h"
#include "host/system/subprocess.h"

namespace {

bool openSources(const RenderOptions& options,
                 std::vector<std::unique_ptr<BlockSource>>& sources, std::string& error) {
  if (options.inputs.empty()) {
    sources = demoSources();
    return true;
  }
  if (std::count(options.inputs.begin(), options.inputs.end(), "-") > 1) {
    error = "standard input (-) can be read only once";
    return false;
  }
  for (const std::string& path : options.inputs) {
    auto source = std::make_unique<SoundFileSource>();
    if (!source->open(path, error)) return false;
    sources.push_back(std::move(source));
  }
  const BlockSource& first = *sources.front();
  for (const auto& source : sources)
    if (source->sampleRate() != first.sampleRate()) {
      error = "inputs differ in sample rate: " + first.name() + " is " +
              std::to_string(first.sampleRate()) + " Hz, " + source->name() + " is " +
              std::to_string(source->sampleRate()) +
              " Hz (resample one first, e.g. with sox's \"rate\")";
      return false;
    }
  return true;
}

// A file is left as it was; a stream has what was written before the end.
std::string leftBehind(const PendingFile& output) {
  if (output.isStandardOutput()) return "the sound on standard output is incomplete";
  return output.target() + (output.isStream() ? " is incomplete" : " was not written");
}

int wasInterrupted(const PendingFile& output, ProgressBar& progress) {
  progress.finish();
  return interruptedBySignal(leftBehind(output));
}

// The same file under two names would be written twice.
bool samePlace(const std::string& a, const std::string& b) {
  char resolvedA[4096];
  char resolvedB[4096];
  // An existing name resolves whole, through its symlinks; one not yet
  // taken by its directory's real path and its name.
  auto place = [](const std::string& path, char* resolved) {
    if (realpath(path.c_str(), resolved) != nullptr) return std::string(resolved);
    const std::size_t slash = path.find_last_of('/');
    const std::string directory =
        slash == std::string::npos ? "." : path.substr(0, slash + 1);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (realpath(directory.empty() ? "/" : directory.c_str(), resolved) == nullptr)
      return path;
    return std::string(resolved) + "/" + name;
  };
  return place(a, resolvedA) == place(b, resolvedB);
}

}  // namespace

int runRender(const RenderOptions& options) {
  limitHelperAnswers(options.timeoutMilliseconds);
  holdClosedStandardStreams();
  PendingFile::reportFileSizeLimitAsError();
  std::string error;
  std::vector<std::unique_ptr<BlockSource>> sources;
  if (!openSources(options, sources, error))
    return endingSignal() != 0 ? exitStatusForSignal(endingSignal())
                               : commandFailed(error);
  const bool demo = options.inputs.empty();
  const int sampleRate = sources.front()->sampleRate();
  // Unknown (-1) when any input does not tell its length.
  std::int64_t expectedFrames = 0;
  for (const auto& source : sources)
    expectedFrames = source->frameCount() < 0 || expectedFrames < 0
                         ? -1
                         : std::max(expectedFrames, source->frameCount());

  RenderSummary summary;
  summary.output = options.output.empty() ? demoOutputName : options.output;
  if (!chooseOutputFormat(summary.output, options.type, options.sampleFormat, sampleRate,
                          expectedFrames, summary.format, error))
    return commandFailed(error);
  std::string plotter;
  FrameWindow plotFrames;
  const SecondsRange& range = options.plotRange;
  if (!options.plot.empty()) {
    if (samePlace(options.plot, summary.output))
      return commandFailed("the plot and the output cannot both be " + summary.output);
    if (!plotWindow(range.given, range.start, range.end, sampleRate, expectedFrames,
                    plotFrames, error))
      return usageFailed(error);
    plotter = findPlotter(error);
    if (plotter.empty()) return commandFailed(error);
  }

  ChainSettings settings;
  settings.inputCount = static_cast<std::int32_t>(sources.size());
  settings.mute = options.mute;
  // The demo exists to show the DC offset removed.
  settings.dcFilter = options.dcFilter || (demo && !options.noDcFilter);
  PendingFile outputFile;
  SoundFileSink sink;
  if (!outputFile.create(summary.output, error)) return commandFailed(error);
  if (!sink.open(outputFile, summary.format, sampleRate, error)) {
    if (!sink.lostItsReader()) return commandFailed(error);
    noteBrokenPipe();
    return exitStatusForSignal(SIGPIPE);
  }
  PendingFile plotFile;
  if (!options.plot.empty() && !plotFile.create(options.plot, error))
    return commandFailed(error);

  const ModuleChoice module = chooseModule(options.module, options.bridge);
  std::unique_ptr<BlockEngine> engine = startEngine(module, settings, error);
  if (engine == nullptr)
    return endingSignal() != 0 ? interruptedBySignal(leftBehind(outputFile))
                               : commandFailed(error + "; " + leftBehind(outputFile));

  ProgressBar progress(!options.quiet, expectedFrames, sampleRate);
  PlotRecorder recorder(sampleRate, plotFrames);
  // Past this point a step that fails because an ending signal arrived
  // (a helper or gnuplot it killed, a stream whose reader went) ends the
  // run as the signal does.
  auto failed = [&](const std::string& reason) {
    return endingSignal() != 0 ? wasInterrupted(outputFile, progress)
                               : commandFailed(reason);
  };
  // A stream's reader that went away ends the run as SIGPIPE would.
  auto failedWrite = [&]() {
    if (!sink.lostItsReader()) return failed(error);
    progress.finish();
    noteBrokenPipe();
    return exitStatusForSignal(SIGPIPE);
  };

  std::vector<std::vector<double>> inputs(sources.size(),
                                          std::vector<double>(LinkChain::blockSamples));
  std::vector<const double*> inputBlocks;
  for (const auto& input : inputs) inputBlocks.push_back(input.data());
  double before[LinkChain::blockSamples];
  double after[LinkChain::blockSamples];
  for (;;) {
    if (endingSignal() != 0) return wasInterrupted(outputFile, progress);
    // Each source fills the whole block, with silence past its end; the
    // block is as long as the longest source still delivers.
    std::int32_t frames = 0;
    for (std::size_t i = 0; i < sources.size(); ++i) {
      std::int32_t delivered = 0;
      if (!sources[i]->read(inputs[i].data(), options.frames, delivered, error))
        return failed(error);
      frames = std::max(frames, delivered);
    }
    if (frames == 0) break;
    // An interruption reaches the Windows helper too, which then fails.
    if (!engine->runBlock(inputBlocks.data(), frames, before, after, error))
      return failed(error + "; " + leftBehind(outputFile));
    summary.before.addBlock(before, frames);
    summary.after.addBlock(after, frames);
    if (!plotter.empty()) recorder.addBlock(before, after, frames);
    if (!sink.write(after, frames, error)) return failedWrite();
    summary.frames += frames;
    progress.update(summary.frames);
  }
  progress.finish();
  if (!engine->finish(error)) return failed(error + "; " + leftBehind(outputFile));
  // A render whose length was not known before it ran is measured now.
  if (!plotter.empty() && range.given && expectedFrames < 0 &&
      !plotWindow(true, range.start, range.end, sampleRate, summary.frames, plotFrames,
                  error))
    return usageFailed(error);
  if (!plotter.empty() &&
      !drawPlot(plotter, recorder, treatmentName(settings.mute, settings.dcFilter),
                plotFile,
                options.timeoutMilliseconds > 0 ? options.timeoutMilliseconds
                                                : defaultAnswerMilliseconds,
                error))
    return failed(error);
  if (endingSignal() != 0) return wasInterrupted(outputFile, progress);
  // The sound and the plot are both complete on disk before either replaces
  // an old file, and either both replace them or neither does.
  if (!sink.finish(error)) return failedWrite();
  const bool committed =
      plotter.empty() ? outputFile.commit(error)
                      : PendingFile::commitTogether({&outputFile, &plotFile}, error);
  if (!committed) return commandFailed(error);

  if (options.quiet && !options.json) return exitOk;
  summary.module = module.path;
  summary.windowsModule = module.windows;
  for (const auto& source : sources) summary.inputs.push_back(source->description());
  summary.mute = settings.mute;
  summary.dcFilter = settings.dcFilter;
  summary.blockFrames = options.frames;
  summary.plot = options.plot;
  summary.sampleRate = sampleRate;
  // Standard output carries the sound or the picture itself.
  const bool toStandardError =
      outputFile.isStandardOutput() || plotFile.isStandardOutput();
  const bool colour =
      colourWanted(options.colour, toStandardError ? STDERR_FILENO : STDOUT_FILENO);
  const std::string text = printedText([&](FILE* out) {
    if (options.json)
      printSummaryJson(summary, out);
    else
      printSummary(summary, out, colour);
  });
  if (toStandardError) {
    std::fputs(text.c_str(), stderr);
    return exitOk;
  }
  return reportOnStandardOutput(
      text, summary.output + (options.plot.empty() ? "" : " and " + options.plot));
}
