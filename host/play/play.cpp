/*
 * Plays the chain's output live until the sound ends, a key or script quits, a signal comes or
 * something fails. Playing::run takes its steps in order, each leaving in members what later ones
 * need; an empty Ending means go on, a status means stop. For a native module a thread reads input
 * into a ring and the server's callback pulls it through the chain; a Windows module is fed by an
 * EngineFeed. A second ring carries played frames to the recording's thread. The main thread
 * polls, and once the callback has started it leaves through finish.
 */
#include "host/play/play.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <thread>

#include "host/bridge/hosting_session.h"
#include "host/bridge/module_choice.h"
#include "host/hosting/link_chain.h"
#include "host/hosting/module_loader.h"
#include "host/play/engine_feed.h"
#include "host/play/jack_client.h"
#include "host/play/key_script.h"
#include "host/play/live_playback.h"
#include "host/play/terminal_keys.h"
#if ZELM_PLAY_CONVERTS_RATES
#include "host/play/resampled_source.h"
#endif
#include "host/render/demo_signal.h"
#include "host/system/command_status.h"
#include "host/system/exit_status.h"
#include "host/system/interruption.h"
#include "host/system/json.h"
#include "host/system/pending_file.h"
#include "host/system/report_file.h"
#include "host/system/standard_streams.h"

namespace {

using Ending = std::optional<int>;
using Clock = std::chrono::steady_clock;

// How often the user-interface thread looks at keys, the end and the
// status line.
constexpr int lookMilliseconds = 20;
constexpr int statusMilliseconds = 100;

void sleepMilliseconds(int milliseconds) {
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

// The input read ahead of the callback by a thread of its own, a block of
// each source at a time, into a ring the callback pulls from.
class InputReader {
 public:
  // The ring is sized for a second of input, at least 4096 frames; a frame holds two samples per
  // source, so three sources make it 6 wide. sources is kept by reference and must outlive the
  // reader.
  InputReader(std::vector<std::unique_ptr<BlockSource>>& sources, int sampleRate)
      : sources(sources),
        ring(std::size_t(std::max(sampleRate, 4096)), 2 * sources.size()),
        blocks(sources.size(), std::vector<double>(LinkChain::blockSamples)),
        frames(std::size_t(LinkChain::maxFrames) * 2 * sources.size()) {}
  ~InputReader() { stop(); }

  // Fills the ring before the play starts, then keeps it full.
  void start() {
    // Filled on the caller's thread first, so that input is waiting before the callback can start.
    fill();
    thread = std::thread([this] {
      while (!stopping.load() && !ended.load()) {
        fill();
        sleepMilliseconds(2);
      }
    });
  }
  void stop() {
    stopping.store(true);
    if (thread.joinable()) thread.join();
  }

  FrameRing<double>& frameRing() { return ring; }
  const std::atomic<bool>& inputEnded() const { return ended; }
  // The text is written before failure is set and fill leaves it alone afterwards, so failureText
  // may be read from another thread once this has returned true.
  bool failed() const { return failure.load(); }
  const std::string& failureText() const { return error; }

 private:
  // Works in whole blocks and only when a whole block fits, so the push below has room for all of
  // it. One thread at a time runs it: start's caller first, then the reader's own.
  void fill() {
    while (!ended.load() && !failure.load() &&
           ring.writable() >= std::size_t(LinkChain::maxFrames)) {
      std::int32_t longest = 0;
      for (std::size_t i = 0; i < sources.size(); ++i) {
        std::int32_t delivered = 0;
        if (!sources[i]->read(blocks[i].data(), LinkChain::maxFrames, delivered, error)) {
          failure.store(true);
          return;
        }
        // The longest source sets the block's length, so a shorter one does not end the play. When
        // the longest ends exactly on a block's edge, one more round delivers 0 frames and sets
        // ended.
        longest = std::max(longest, delivered);
      }
      const std::size_t width = ring.frameWidth();
      for (std::int32_t frame = 0; frame < longest; ++frame)
        for (std::size_t i = 0; i < sources.size(); ++i) {
          frames[std::size_t(frame) * width + 2 * i] = blocks[i][2 * frame];
          frames[std::size_t(frame) * width + 2 * i + 1] = blocks[i][2 * frame + 1];
        }
      // Pushed before ended is set: ChainPlaySource::next reads ended first, so once it sees the
      // end, the last frames are already in the ring.
      ring.push(frames.data(), std::size_t(longest));
      // Every source has ended within the block: nothing more will come.
      if (longest < LinkChain::maxFrames) ended.store(true);
    }
  }

  std::vector<std::unique_ptr<BlockSource>>& sources;
  FrameRing<double> ring;
  std::vector<std::vector<double>> blocks;
  std::vector<double> frames;
  std::atomic<bool> ended{false};
  std::atomic<bool> stopping{false};
  std::atomic<bool> failure{false};
  std::string error;
  std::thread thread;
};

// --record: what the callback handed to the server, written by a thread of
// its own through the sink render writes with.
class RecordingWriter {
 public:
  // Four seconds of stereo room, 192000 frames at 48000 Hz, let the disk stall for a while without
  // the callback losing frames.
  explicit RecordingWriter(int sampleRate) : ring(std::size_t(sampleRate) * 4, 2) {}
  ~RecordingWriter() { stop(); }

  bool open(const std::string& path, int sampleRate, std::string& error) {
    OutputFormat format;
    if (!chooseOutputFormat(path, "", "float", SF_FORMAT_FLOAT, sampleRate, -1, format,
                            error))
      return false;
    format.dithered = false;
    if (!file.create(path, error)) return false;
    if (!sink.open(file, format, sampleRate, -1, error)) return false;
    thread = std::thread([this] { drain(); });
    return true;
  }
  FrameRing<float>& frameRing() { return ring; }
  // Writes what is left in the ring, then completes the file and puts it
  // in place.
  bool finish(std::string& error) {
    // The callback must have stopped by now, or frames pushed after the thread's last pull would
    // be left out. After the join, failure can be read without a lock.
    stop();
    if (failed.load()) {
      error = failure;
      return false;
    }
    // commit runs only after the sink has finished, so a recording cut short is not put in place.
    return sink.finish(error) && file.commit(error);
  }
  const std::string& target() const { return file.target(); }

 private:
  void drain() {
    std::vector<float> floats(4096 * 2);
    std::vector<double> samples(floats.size());
    for (;;) {
      // The flag is read before the pull: an empty pull after a set flag proves that nothing is
      // left. Read afterwards, it could hide frames pushed between the two.
      const bool last = stopping.load();
      const std::size_t count = ring.pull(floats.data(), 4096);
      if (count == 0) {
        if (last) return;
        sleepMilliseconds(5);
        continue;
      }
      std::copy(floats.begin(), floats.begin() + std::ptrdiff_t(count * 2),
                samples.begin());
      if (!sink.write(samples.data(), std::int32_t(count), failure)) {
        // From here nothing empties the ring, and the callback counts what no longer fits as lost;
        // finish reports the write's failure ahead of that loss.
        failed.store(true);
        return;
      }
    }
  }
  void stop() {
    stopping.store(true);
    if (thread.joinable()) thread.join();
  }

  FrameRing<float> ring;
  PendingFile file;
  SoundFileSink sink;
  std::thread thread;
  std::atomic<bool> stopping{false};
  std::atomic<bool> failed{false};
  std::string failure;
};

// Full scale 1 gives 0.0 and a peak of 0.5 gives -6.0. Silence is answered first because 0 has no
// logarithm, padded to the same six characters so that the status line does not shift.
std::string decibels(float peak) {
  if (peak <= 0) return "  -inf";
  char text[16];
  std::snprintf(text, sizeof text, "%6.1f", 20 * std::log10(double(peak)));
  return text;
}

// 3624000 frames at 48000 Hz are 75.5 seconds and give 1:15.5.
std::string clockText(std::int64_t frames, int rate) {
  const double seconds = double(frames) / rate;
  char text[32];
  std::snprintf(text, sizeof text, "%d:%04.1f", int(seconds / 60),
                seconds - 60 * int(seconds / 60));
  return text;
}

bool readScript(const std::string& path, std::vector<ScriptLine>& lines, int& status,
                std::string& error) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  if (!in || !(text << in.rdbuf() ? true : in.eof())) {
    error = "cannot read the script " + path;
    status = exitFailed;
    return false;
  }
  if (!parseKeyScript(text.str(), lines, error)) {
    error = path + ": " + error;
    status = exitUsage;
    return false;
  }
  return true;
}

// The order of the members matters, as they are destroyed in reverse: playback goes before the
// source it plays, nativeSource before the reader and chain it refers to, the chain before the
// module its handler came from, and the reader before sources.
class Playing {
 public:
  explicit Playing(const LivePlayOptions& options) : options(options) {}
  // The callback has returned for good before what it plays from goes.
  ~Playing() { client.close(); }
  int run();

 private:
  Ending readTheScript();
  Ending connectToServer();
  Ending openSources();
  Ending createOutputs();
  Ending buildTheChain();
  Ending play();
  int finish(int status, std::string reason);
  void lookAtKeys(LivePlayback& playback);
  void showStatus(LivePlayback& playback);
  std::string summaryLine(const LivePlayback::State& state) const;
  JsonValue summaryJson(const LivePlayback::State& state) const;

  const LivePlayOptions& options;
  std::string error;
  std::vector<ScriptLine> scriptLines;
  JackClient client;
  int rate = 0;
  std::int32_t period = 0;
  std::vector<std::unique_ptr<BlockSource>> sources;
  std::unique_ptr<RecordingWriter> recording;
  ReportFile jsonFile;
  ModuleChoice module;
  ChainSettings settings;
  LoadedModule loaded;
  LinkChain chain;
  std::unique_ptr<InputReader> reader;  // a native module's
  std::unique_ptr<BlockEngine> engine;  // a DLL's
  std::unique_ptr<EngineFeed> feed;
  std::unique_ptr<PlaySource> nativeSource;
  PlaySource* source = nullptr;
  std::unique_ptr<LivePlayback> playback;
  TerminalKeys keys;
  bool statusLine = false;
  std::int64_t latencyFrames = 0;
  std::int64_t addedLatencyFrames = 0;
  std::string ending = "end";  // or "quit", for the JSON summary
};

Ending Playing::readTheScript() {
  if (options.script.empty()) return std::nullopt;
  int status = 0;
  if (!readScript(options.script, scriptLines, status, error))
    return status == exitUsage ? usageFailed(error) : commandFailed(error);
  return std::nullopt;
}

// Comes before the sources, because demo signals are made at the server's rate and files are
// compared with it.
Ending Playing::connectToServer() {
  JackConnection connection{options.server, options.startServer};
  if (!client.open(connection, error)) return commandFailed(error);
  rate = client.sampleRate();
  period = client.periodFrames();
  return std::nullopt;
}

Ending Playing::openSources() {
  if (options.inputs.empty()) {
    sources = demoSources(rate);
  } else {
    if (std::count(options.inputs.begin(), options.inputs.end(), "-") > 1)
      return commandFailed("standard input (-) can be read only once");
    for (const std::string& path : options.inputs) {
      auto file = std::make_unique<SoundFileSource>();
      // A failure while a signal is pending counts as the signal's, not as an error in the file.
      if (!file->open(path, options.rawInput, error))
        return endingSignal() != 0 ? exitStatusForSignal(endingSignal())
                                   : commandFailed(error);
      sources.push_back(std::move(file));
    }
  }
  for (auto& each : sources) {
    if (each->sampleRate() == rate) continue;
#if ZELM_PLAY_CONVERTS_RATES
    // The text is made now because the move below empties each, and it is printed only once the
    // resampler has started.
    const std::string said = each->name() + " is " + std::to_string(each->sampleRate()) +
                             " Hz: converted to the JACK server's " +
                             std::to_string(rate) + " Hz with libsoxr";
    auto resampled = std::make_unique<ResampledSource>(std::move(each), rate);
    if (!resampled->start(error)) return commandFailed(error);
    each = std::move(resampled);
    if (!options.quiet) std::fprintf(stderr, "linkhost: %s\n", said.c_str());
#else
    return commandFailed(each->name() + " is " + std::to_string(each->sampleRate()) +
                         " Hz and the JACK server runs at " + std::to_string(rate) +
                         " Hz: this linkhost resamples nothing (convert it first, e.g. "
                         "with sox's \"rate " +
                         std::to_string(rate) + "\")");
#endif
  }
  return std::nullopt;
}

Ending Playing::createOutputs() {
  // Tested before either file is created, since the one put in place later would replace the
  // other.
  if (!options.jsonFile.empty() && !options.record.empty() &&
      samePlace(options.jsonFile, options.record))
    return commandFailed("the JSON summary and the recording cannot both be " +
                         options.record);
  if (!options.record.empty()) {
    recording = std::make_unique<RecordingWriter>(rate);
    if (!recording->open(options.record, rate, error)) return commandFailed(error);
  }
  if (!jsonFile.create(options.jsonFile, error)) return commandFailed(error);
  return std::nullopt;
}

Ending Playing::buildTheChain() {
  settings.inputCount = std::int32_t(sources.size());
  settings.mute = options.mute;
  // Without inputs the demo plays and the filter is on unless noDcFilter is set; with inputs it is
  // on only when asked for. dcFilter wins when both are set.
  settings.dcFilter = options.dcFilter || (options.inputs.empty() && !options.noDcFilter);
  module = chooseModule(options.module, options.bridge);
  if (module.windows) {
    engine = startEngine(module, settings, error);
    if (engine == nullptr)
      return endingSignal() != 0 ? exitStatusForSignal(endingSignal())
                                 : commandFailed(error);
    // With 4 blocks of 1024 frames this is 4096 frames, about 85 ms at 48000 Hz, which play adds
    // to the server's own latency.
    const std::size_t ahead = std::size_t(options.blocksAhead) * std::size_t(period);
    feed = std::make_unique<EngineFeed>(*engine, sources, ahead, std::size_t(period),
                                        settings.mute, settings.dcFilter);
    addedLatencyFrames = std::int64_t(ahead);
    source = feed.get();
    return std::nullopt;
  }
  // Only made here; play starts it just before the callback. The chain source below keeps
  // references to its ring and its end flag.
  reader = std::make_unique<InputReader>(sources, rate);
  // In linkhost's own process: the callback may not wait on another.
  if (!loadModule(module.path, loaded, error)) return commandFailed(error);
  link_abi::LinkHandler* handler = loaded.factory();
  if (handler == nullptr)
    return commandFailed(module.path + ": the factory returned no handler");
  if (!chain.build(handler, settings, error)) return commandFailed(error);
  nativeSource = std::make_unique<ChainPlaySource>(
      chain, reader->frameRing(), reader->inputEnded(), settings.inputCount);
  source = nativeSource.get();
  return std::nullopt;
}

// The look's wait is handed to nextKey, so play's loop does not sleep as well. Capitals are folded
// here because press knows only the small letters, and q is left to the loop, which sees ending on
// its next turn.
void Playing::lookAtKeys(LivePlayback& live) {
  const char key = keys.nextKey(lookMilliseconds);
  if (key == 'q' || key == 'Q') ending = "quit";
  if (key == 'm' || key == 'M') live.press('m');
  if (key == 'f' || key == 'F') live.press('f');
  if (key == ' ') live.press(' ');
}

void Playing::showStatus(LivePlayback& live) {
  float left = 0, right = 0;
  // Taking the peaks clears them, so a redraw shows the loudest sample since the one before; a
  // second taker would steal peaks from the status line.
  live.takePeaks(left, right);
  const LivePlayback::State state = live.state();
  std::string text =
      (state.paused ? "paused  " : "playing ") + clockText(state.framesPlayed, rate) +
      "  L " + decibels(left) + " R " + decibels(right) + " dBFS  mute " +
      (state.mute ? "on " : "off") + "  filter " + (state.dcFilter ? "on " : "off") +
      "  xruns " + std::to_string(client.xruns()) + "  underruns " +
      std::to_string(state.underruns) + "  [m f space q]";
  showStatusLine(text);
}

Ending Playing::play() {
  std::vector<ScriptEvent> events = scriptEvents(scriptLines, rate);
  playback = std::make_unique<LivePlayback>(
      *source, recording ? &recording->frameRing() : nullptr, std::move(events),
      settings.mute, settings.dcFilter);
  // The input must be running before client.start, since the callback may come at once.
  if (reader) reader->start();
  if (feed) feed->start();
  // Nothing plays yet, so a failure here or in client.start returns without finish, and no
  // recording is put in place.
  if (feed && feed->failed()) return commandFailed(feed->failureText());
  if (!client.start(*playback, error)) return commandFailed(error);
  // From here the callback runs, so every exit goes through finish.
  if (!options.noConnect && !client.connect(options.connect, error))
    return finish(exitFailed, error);
  latencyFrames = client.playbackLatencyFrames() + addedLatencyFrames;
  const bool keysTaken = options.script.empty() && keys.takeKeys();
  statusLine = keysTaken && !options.quiet && !options.json && isatty(STDERR_FILENO);
  // Set a second back so that the first turn of the loop draws the status line.
  auto lastStatus = Clock::now() - std::chrono::seconds(1);
  for (;;) {
    // The order ranks the causes: a signal comes before a failure, and a failure before the normal
    // end.
    if (endingSignal() != 0) return finish(exitStatusForSignal(endingSignal()), "");
    if (client.serverWentAway())
      return finish(exitFailed, "the JACK server went away after " +
                                    clockText(playback->state().framesHanded, rate) +
                                    " of play");
    // A failed read never sets the reader's ended, so the callback would go on counting underruns;
    // this test is what stops the play.
    if (reader && reader->failed()) return finish(exitFailed, reader->failureText());
    if (feed && feed->failed()) return finish(exitFailed, feed->failureText());
    const LivePlayback::State state = playback->state();
    if (state.ended) {
      if (state.quit) ending = "quit";
      return finish(exitOk, "");
    }
    if (ending == "quit") return finish(exitOk, "");
    if (keysTaken)
      lookAtKeys(*playback);
    else
      sleepMilliseconds(lookMilliseconds);
    if (statusLine &&
        Clock::now() - lastStatus >= std::chrono::milliseconds(statusMilliseconds)) {
      showStatus(*playback);
      lastStatus = Clock::now();
    }
  }
}

std::string Playing::summaryLine(const LivePlayback::State& state) const {
  char text[320];
  // A period of 1024 frames at 48000 Hz lasts 21.33 ms, so a worst callback of 2 ms is 9.4 % of
  // it. Above 100 % the callback took longer than the sound it delivered.
  const double periodMs = 1000.0 * period / rate;
  const double worstMs = state.worstCallbackNanoseconds / 1e6;
  std::snprintf(text, sizeof text,
                "played %.3f s (%lld frames) at %d Hz in periods of %d frames: %lld "
                "xruns, %lld underruns, worst callback %.3f ms of %.3f ms (%.1f %%), "
                "latency %.1f ms",
                double(state.framesPlayed) / rate,
                static_cast<long long>(state.framesPlayed), rate, int(period),
                static_cast<long long>(client.xruns()),
                static_cast<long long>(state.underruns), worstMs, periodMs,
                100.0 * worstMs / periodMs, 1000.0 * double(latencyFrames) / rate);
  return text;
}

// The ratio is a fraction, 0.094 where the printed line says 9.4 %. An unnamed server or recording
// becomes a default JsonValue, not an empty string.
JsonValue Playing::summaryJson(const LivePlayback::State& state) const {
  const double periodMs = 1000.0 * period / rate;
  const double worstMs = state.worstCallbackNanoseconds / 1e6;
  return JsonValue::object(
      {{"schema_version", 1},
       {"module", module.path},
       {"kind", module.windows ? "windows" : "native"},
       {"server", options.server.empty() ? JsonValue() : JsonValue(options.server)},
       {"sample_rate_hz", rate},
       {"period_frames", period},
       {"played_frames", state.framesPlayed},
       {"handed_frames", state.framesHanded},
       {"xruns", client.xruns()},
       {"underruns", state.underruns},
       {"callbacks", state.callbacks},
       {"worst_callback_ms", worstMs},
       {"period_ms", periodMs},
       {"worst_callback_ratio", worstMs / periodMs},
       {"latency_frames", latencyFrames},
       {"latency_ms", 1000.0 * double(latencyFrames) / rate},
       {"added_latency_frames", addedLatencyFrames},
       {"mute", state.mute},
       {"dc_filter", state.dcFilter},
       {"record", options.record.empty() ? JsonValue() : JsonValue(options.record)},
       {"ending", ending}},
      JsonValue::Layout::linePerItem);
}

// Every way out of a play that began: the callback stopped, the reader
// stopped, the recording written whole, the terminal as it was, the
// summary.
int Playing::finish(int status, std::string reason) {
  // Comes first so that no callback uses the reader, the feed or the recording's ring while they
  // are taken down, and the recording's last drain sees every frame that was pushed.
  client.close();
  if (reader) reader->stop();
  if (feed) feed->stop();
  // engine and feed are made together, so testing engine covers both. After a failed feed or a
  // signal the engine is not asked to finish, and its error counts only when no other reason is
  // known.
  if (engine && !feed->failed() && endingSignal() == 0) {
    std::string engineError;
    if (!engine->finish(engineError) && reason.empty()) {
      reason = engineError;
      status = exitFailed;
    }
  }
  keys.restore();
  if (statusLine) clearStatusLine();
  // Read after close, so the callback's counts no longer change.
  const LivePlayback::State state = playback->state();
  std::string failure = reason;
  // What became of the recording, said however the play ends: it holds what
  // was played only when every frame reached it and it was put in place.
  std::string recordingFate;
  if (recording) {
    std::string recordError;
    if (!recording->finish(recordError))
      recordingFate = recordError;
    else if (state.recordingLost > 0)
      recordingFate = options.record + " lost " + std::to_string(state.recordingLost) +
                      " frames: the disk did not keep up";
    if (!recordingFate.empty() && failure.empty()) {
      failure = recordingFate;
      status = exitFailed;
    } else if (recordingFate.empty()) {
      recordingFate = options.record + " holds what was played";
    }
  }
  if (endingSignal() != 0)
    return interruptedBySignal(recording ? recordingFate : "the play ended");
  // When the recording is itself the failure, its text is not said twice; after another failure
  // its fate is appended.
  if (!failure.empty())
    return commandFailed(failure == recordingFate || !recording
                             ? failure
                             : failure + "; " + recordingFate);
  // Reached only without a failure or a signal, so the summary describes a play that ended by
  // itself or was quit.
  const JsonValue document = summaryJson(state);
  if (!jsonFile.write(document.documentText(), error)) return commandFailed(error);
  if (!options.quiet && !options.json)
    std::fprintf(stderr, "linkhost: %s\n", summaryLine(state).c_str());
  if (options.json) return writeReport(STDOUT_FILENO, document.documentText(), "");
  return status;
}

// A wrong script is refused before a server is contacted, and the outputs are created before the
// module is loaded, so a bad path is found without starting one.
int Playing::run() {
  if (const Ending ending = readTheScript()) return *ending;
  if (const Ending ending = connectToServer()) return *ending;
  if (const Ending ending = openSources()) return *ending;
  if (const Ending ending = createOutputs()) return *ending;
  if (const Ending ending = buildTheChain()) return *ending;
  if (const Ending ending = play()) return *ending;
  return exitOk;
}

}  // namespace

// Playing keeps a reference to options, which must outlive it. Its destructor closes the client
// before this returns.
int runPlay(const LivePlayOptions& options) {
  limitHelperAnswers(options.timeoutMilliseconds);
  holdClosedStandardStreams();
  PendingFile::reportFileSizeLimitAsError();
  Playing playing(options);
  return playing.run();
}
