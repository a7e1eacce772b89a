#include "host/render/render.h"

#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <memory>
#include <optional>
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
#include "host/system/paths.h"
#include "host/system/pending_file.h"
#include "host/system/report_file.h"
#include "host/system/standard_streams.h"
#include "host/system/subprocess.h"

namespace {

// What a step gives back: the run's exit status when the step ends the run,
// nothing when the run goes on.
using Ending = std::optional<int>;

void prepareTheProcess(const RenderOptions& options) {
  limitHelperAnswers(options.timeoutMilliseconds);
  holdClosedStandardStreams();
  PendingFile::reportFileSizeLimitAsError();
}

// The sound going in, at the one rate its sources share.
struct Inputs {
  std::vector<std::unique_ptr<BlockSource>> sources;
  int sampleRate = 0;
  // The widest of the sources' encodings (keptEncoding's), 0 for none.
  int encoding = 0;
  // The longest source's length, -1 when any source does not tell its own.
  std::int64_t expectedFrames = 0;
};

bool openEachSource(const RenderOptions& options,
                    std::vector<std::unique_ptr<BlockSource>>& sources,
                    std::string& error) {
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
    if (!source->open(path, options.rawInput, error)) return false;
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

// The input files, or the demo's sources, open and agreed on one rate.
Ending openSources(const RenderOptions& options, Inputs& inputs) {
  std::string error;
  if (!openEachSource(options, inputs.sources, error))
    return endingSignal() != 0 ? exitStatusForSignal(endingSignal())
                               : commandFailed(error);
  inputs.sampleRate = inputs.sources.front()->sampleRate();
  for (const auto& source : inputs.sources)
    inputs.encoding = widerEncoding(inputs.encoding, keptEncoding(source->encoding()));
  for (const auto& source : inputs.sources)
    inputs.expectedFrames = source->frameCount() < 0 || inputs.expectedFrames < 0
                                ? -1
                                : std::max(inputs.expectedFrames, source->frameCount());
  return std::nullopt;
}

// What the run writes and how, settled before any file is created.
struct OutputChoice {
  std::string sound;
  OutputFormat format;
  std::string plotter;  // empty when no plot is drawn
  FrameWindow plotFrames;
};

// The sound's format, and for a plot its window and the program that draws
// it: a command line the files do not fit fails here, with nothing created.
Ending chooseOutputs(const RenderOptions& options, const Inputs& inputs,
                     OutputChoice& choice) {
  std::string error;
  choice.sound = options.output.empty() ? demoOutputName : options.output;
  if (!chooseOutputFormat(choice.sound, options.type, options.sampleFormat,
                          inputs.encoding, inputs.sampleRate, inputs.expectedFrames,
                          choice.format, error))
    return commandFailed(error);
  if (!options.jsonFile.empty() && samePlace(options.jsonFile, choice.sound))
    return commandFailed("the JSON summary and the output cannot both be " +
                         choice.sound);
  if (!options.jsonFile.empty() && !options.plot.empty() &&
      samePlace(options.jsonFile, options.plot))
    return commandFailed("the JSON summary and the plot cannot both be " + options.plot);
  if (options.quality >= 0 && defaultQuality(choice.format) < 0)
    return usageFailed(
        "--quality (0 to 10) is for the lossy types ogg, opus and mp3, "
        "not for " +
        choice.format.typeName + " " + choice.format.sampleName);
  choice.format.quality = options.quality;
  choice.format.dithered = !options.noDither;
  if (options.plot.empty()) return std::nullopt;
  if (samePlace(options.plot, choice.sound))
    return commandFailed("the plot and the output cannot both be " + choice.sound);
  const SecondsRange& range = options.plotRange;
  if (!plotWindow(range.given, range.start, range.end, inputs.sampleRate,
                  inputs.expectedFrames, choice.plotFrames, error))
    return usageFailed(error);
  choice.plotter = findPlotter(error);
  if (choice.plotter.empty()) return commandFailed(error);
  return std::nullopt;
}

// A file is left as it was; a stream has what was written before the end.
std::string leftBehind(const PendingFile& output) {
  if (output.isStandardOutput()) return "the sound on standard output is incomplete";
  return output.target() + (output.isStream() ? " is incomplete" : " was not written");
}

// The run from the creation of its outputs on, each step a member, called
// in the order they are declared. Past startTheEngine, a step that fails
// because an ending signal arrived (a helper or gnuplot it killed, a stream
// whose reader went) ends the run as the signal does.
class Rendering {
 public:
  Rendering(const RenderOptions& options, const Inputs& inputs,
            const OutputChoice& choice);

  // The sound's file and its sink, then the plot's file and the JSON
  // summary's.
  Ending createOutputs();
  Ending startTheEngine();
  // Every block, until the longest source ends; then the engine's end.
  Ending runBlocks();
  Ending drawThePlot();
  // The sound and the plot are both complete on disk before either
  // replaces an old file, and either both replace them or neither does.
  Ending commitOutputs();
  int reportSummary();

 private:
  int interrupted();
  int failed(const std::string& reason);
  // A stream's reader that went away ends the run as SIGPIPE would.
  int failedWrite();
  bool plotting() const { return !choice.plotter.empty(); }

  const RenderOptions& options;
  const Inputs& inputs;
  const OutputChoice& choice;
  std::string error;
  RenderSummary summary;
  ChainSettings settings;
  PendingFile outputFile;
  SoundFileSink sink;
  PendingFile plotFile;
  ReportFile jsonFile;
  ModuleChoice module;
  std::unique_ptr<BlockEngine> engine;
  std::optional<ProgressBar> progress;
  std::optional<PlotRecorder> recorder;
};

Rendering::Rendering(const RenderOptions& options, const Inputs& inputs,
                     const OutputChoice& choice)
    : options(options), inputs(inputs), choice(choice) {
  summary.output = choice.sound;
  summary.format = choice.format;
  settings.inputCount = static_cast<std::int32_t>(inputs.sources.size());
  settings.mute = options.mute;
  // The demo exists to show the DC offset removed.
  const bool demo = options.inputs.empty();
  settings.dcFilter = options.dcFilter || (demo && !options.noDcFilter);
}

Ending Rendering::createOutputs() {
  if (!outputFile.create(summary.output, error)) return commandFailed(error);
  if (!sink.open(outputFile, summary.format, inputs.sampleRate, inputs.expectedFrames,
                 error)) {
    if (!sink.lostItsReader()) return commandFailed(error);
    noteBrokenPipe();
    return exitStatusForSignal(SIGPIPE);
  }
  if (sink.givesLargestSizes()) {
    summary.format.typeName =
        (summary.format.code & SF_FORMAT_TYPEMASK) == SF_FORMAT_AIFF ? "AIFF" : "WAV";
    if (!options.quiet)
      std::fprintf(stderr,
                   "linkhost: the length is not known before the render: the %s header "
                   "on %s gives the largest sizes, and the sound ends where the "
                   "stream ends\n",
                   summary.format.typeName.c_str(),
                   outputFile.isStandardOutput() ? "standard output"
                                                 : outputFile.target().c_str());
  }
  if (!options.plot.empty() && !plotFile.create(options.plot, error))
    return commandFailed(error);
  if (!jsonFile.create(options.jsonFile, error)) return commandFailed(error);
  return std::nullopt;
}

Ending Rendering::startTheEngine() {
  module = chooseModule(options.module, options.bridge);
  engine = startEngine(module, settings, error);
  if (engine == nullptr)
    return endingSignal() != 0 ? interruptedBySignal(leftBehind(outputFile))
                               : commandFailed(error + "; " + leftBehind(outputFile));
  return std::nullopt;
}

Ending Rendering::runBlocks() {
  progress.emplace(!options.quiet, inputs.expectedFrames, inputs.sampleRate);
  if (plotting())
    recorder.emplace(inputs.sampleRate, choice.plotFrames,
                     settlingFrames(settings.dcFilter));
  const std::vector<std::unique_ptr<BlockSource>>& sources = inputs.sources;
  // The engine takes a run of blocks at once: the inputs are read that far
  // ahead. While it works on one run, the next is read and handed over, and
  // the last one's answers are written out.
  const std::size_t ahead = std::max<std::size_t>(engine->blocksAtOnce(), 1);
  const std::size_t blockSamples = LinkChain::blockSamples;
  struct Run {
    std::vector<double> inputSamples;
    std::vector<const double*> inputBlocks;
    std::vector<double> answers;
    std::vector<BlockEngine::Block> blocks;
    std::size_t count = 0;
  };
  Run runs[2];
  for (Run& run : runs) {
    run.inputSamples.resize(ahead * sources.size() * blockSamples);
    run.inputBlocks.resize(ahead * sources.size());
    for (std::size_t i = 0; i < run.inputBlocks.size(); ++i)
      run.inputBlocks[i] = run.inputSamples.data() + i * blockSamples;
    run.answers.resize(ahead * 2 * blockSamples);
    run.blocks.resize(ahead);
  }
  bool sourcesEnded = false;
  // Reads the next run and hands it over: none once the sources have ended.
  const auto readAndHandOver = [&](Run& run) -> Ending {
    run.count = 0;
    while (!sourcesEnded && run.count < ahead) {
      // Each source fills the whole block, with silence past its end; the
      // block is as long as the longest source still delivers.
      std::int32_t frames = 0;
      for (std::size_t i = 0; i < sources.size(); ++i) {
        std::int32_t delivered = 0;
        double* block =
            run.inputSamples.data() + (run.count * sources.size() + i) * blockSamples;
        if (!sources[i]->read(block, options.frames, delivered, error))
          return failed(error);
        frames = std::max(frames, delivered);
      }
      if (frames == 0) {
        sourcesEnded = true;
        break;
      }
      double* before = run.answers.data() + 2 * run.count * blockSamples;
      run.blocks[run.count] = {run.inputBlocks.data() + run.count * sources.size(),
                               frames, before, before + blockSamples};
      ++run.count;
    }
    // An interruption reaches the Windows helper too, which then fails.
    if (run.count > 0 && !engine->submitBlocks(run.blocks.data(), run.count, error))
      return failed(error + "; " + leftBehind(outputFile));
    return std::nullopt;
  };
  if (const Ending ending = readAndHandOver(runs[0])) return *ending;
  for (std::size_t current = 0; runs[current].count > 0; current = 1 - current) {
    if (endingSignal() != 0) return interrupted();
    if (const Ending ending = readAndHandOver(runs[1 - current])) return *ending;
    if (!engine->collectBlocks(error))
      return failed(error + "; " + leftBehind(outputFile));
    const Run& run = runs[current];
    for (std::size_t block = 0; block < run.count; ++block) {
      const auto& [blockInputs, frames, before, after] = run.blocks[block];
      summary.before.addBlock(before, frames);
      summary.after.addBlock(after, frames);
      if (plotting()) recorder->addBlock(before, after, frames);
      if (!sink.write(after, frames, error)) return failedWrite();
      summary.frames += frames;
      progress->update(summary.frames);
    }
  }
  progress->finish();
  if (!engine->finish(error)) return failed(error + "; " + leftBehind(outputFile));
  return std::nullopt;
}

Ending Rendering::drawThePlot() {
  if (!plotting()) return std::nullopt;
  // A render whose length was not known before it ran is measured now.
  const SecondsRange& range = options.plotRange;
  FrameWindow measured;
  if (range.given && inputs.expectedFrames < 0 &&
      !plotWindow(true, range.start, range.end, inputs.sampleRate, summary.frames,
                  measured, error))
    return usageFailed(error);
  if (!drawPlot(choice.plotter, *recorder,
                treatmentName(settings.mute, settings.dcFilter), plotFile,
                options.timeoutMilliseconds > 0 ? options.timeoutMilliseconds
                                                : defaultAnswerMilliseconds,
                error))
    return failed(error);
  return std::nullopt;
}

Ending Rendering::commitOutputs() {
  if (endingSignal() != 0) return interrupted();
  if (!sink.finish(error)) return failedWrite();
  const bool committed =
      plotting() ? PendingFile::commitTogether({&outputFile, &plotFile}, error)
                 : outputFile.commit(error);
  if (!committed) return commandFailed(error);
  return std::nullopt;
}

// The JSON file is put in place once the sound and the plot are.
int Rendering::reportSummary() {
  summary.module = module.path;
  summary.windowsModule = module.windows;
  for (const auto& source : inputs.sources) {
    summary.inputs.push_back(source->description());
    summary.inputFacts.push_back(source->facts());
  }
  summary.outputType = finishedType(summary.output, summary.format);
  summary.mute = settings.mute;
  summary.dcFilter = settings.dcFilter;
  summary.blockFrames = options.frames;
  summary.plot = options.plot;
  summary.sampleRate = inputs.sampleRate;
  std::string written =
      summary.output + (options.plot.empty() ? "" : " and " + options.plot);
  if (!jsonFile.write(printedText([&](FILE* out) { printSummaryJson(summary, out); }),
                      error))
    return commandFailed(error + " (" + written + " was written)");
  if (jsonFile.wanted()) written += ", " + jsonFile.target();
  if (options.quiet && !options.json) return exitOk;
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
  return writeReport(toStandardError ? STDERR_FILENO : STDOUT_FILENO, text, written);
}

int Rendering::interrupted() {
  progress->finish();
  return interruptedBySignal(leftBehind(outputFile));
}

int Rendering::failed(const std::string& reason) {
  return endingSignal() != 0 ? interrupted() : commandFailed(reason);
}

int Rendering::failedWrite() {
  if (!sink.lostItsReader()) return failed(error);
  progress->finish();
  noteBrokenPipe();
  return exitStatusForSignal(SIGPIPE);
}

}  // namespace

int runRender(const RenderOptions& options) {
  prepareTheProcess(options);
  Inputs inputs;
  if (const Ending ending = openSources(options, inputs)) return *ending;
  OutputChoice choice;
  if (const Ending ending = chooseOutputs(options, inputs, choice)) return *ending;
  Rendering rendering(options, inputs, choice);
  if (const Ending ending = rendering.createOutputs()) return *ending;
  if (const Ending ending = rendering.startTheEngine()) return *ending;
  if (const Ending ending = rendering.runBlocks()) return *ending;
  if (const Ending ending = rendering.drawThePlot()) return *ending;
  if (const Ending ending = rendering.commitOutputs()) return *ending;
  return rendering.reportSummary();
}
