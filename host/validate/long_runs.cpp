/*
 * Two timed checks of a module's links against a model. The sequences check turns a seed and an
 * index into bytes, plays them as operations and tallies them in one progress record; natively
 * forked players write it in shared memory while the parent watches for crashes and hangs, and on
 * Windows one process plays them all. The soak check drives a link and a model in lockstep,
 * handing both the same frame counts, signal and switch flips, and compares each block. The seed
 * fixes the random choices, the clock how many are made.
 */
#include "host/validate/long_runs.h"

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "host/hosting/menu_items.h"
#include "host/hosting/recording_host_services.h"
#include "host/validate/checks.h"
#include "host/validate/sequences/operation_checks.h"
#include "host/validate/sequences/operation_encoding.h"
#include "host/validate/sequences/operation_model.h"
#include "host/validate/sequences/operation_player.h"

#ifndef _WIN32
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

using link_abi::AudioLink;
using link_abi::LinkHandler;
using link_abi::LinkHandlerFactory;
using Clock = std::chrono::steady_clock;

namespace {

// Moves the state on by a fixed step before mixing it, so a state of 0, which seed 0 and index 0
// give, works like the others. The caller's state is the only memory: the same start gives the
// same numbers in the same order.
std::uint64_t splitMix(std::uint64_t& state) {
  std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

std::string secondsText(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f s", seconds);
  return text;
}

std::string replayText(const CheckSettings& settings) {
  // The seed and the module's path are enough to replay, since a sequence's bytes follow from the
  // seed and its index, and indexes count up from 0.
  return "; the same seed plays the same sequences: linkhost validate " +
         settings.modulePath + " --strictness 10 --only sequences --seed " +
         std::to_string(settings.seed);
}

// What a run of sequences came to. Natively it lives in memory shared with
// the processes that play the sequences.
struct SequenceProgress {
  std::uint64_t sequences = 0;  // played to their end
  std::uint64_t operations = 0;
  std::uint64_t current = 0;  // the sequence being played
  bool failed = false;
  // An array in the record itself: the memory of a std::string would belong to the player that
  // wrote it, out of the parent's reach. A longer failure is cut to 511 characters.
  char failure[512] = {};
};

// Plays sequences from `first` on until the deadline, `limit` of them at
// most.
void playSequences(LinkHandlerFactory factory, std::uint32_t seed, std::uint64_t first,
                   std::uint64_t limit, Clock::time_point deadline,
                   SequenceProgress& progress) {
  const PlayOptions options = sequencePlayOptions();
  for (std::uint64_t index = first; index < first + limit; ++index) {
    // Looked at between sequences only, so one that has begun runs on past the deadline; the
    // native parent allows for that with its grace.
    if (Clock::now() >= deadline) return;
    // Written before the sequence is played, so that after a crash the parent can still name it.
    progress.current = index;
    const std::vector<std::uint8_t> bytes = sequenceBytes(seed, index);
    const PlayResult result =
        playOperations(factory, bytes.data(), bytes.size(), options);
    // Counted for a failing sequence too, while `sequences` counts only those that passed.
    progress.operations += result.steps;
    if (!result.ok) {
      progress.failed = true;
      std::snprintf(progress.failure, sizeof progress.failure, "%s",
                    result.failure.c_str());
      return;
    }
    ++progress.sequences;
  }
}

}  // namespace

PlayOptions sequencePlayOptions() {
  PlayOptions options;
  options.ourVersionText = false;
  // The contract has no way to hand a handler or link back: they end with
  // the process that made them.
  options.releaseObjects = false;
#ifdef _WIN32
  // A message box of a DLL would wait for a person.
  options.runMessageBoxItems = false;
#endif
  return options;
}

void replayOneSequence(LinkHandlerFactory factory, const std::vector<std::uint8_t>& bytes,
                       CheckSink& sink) {
  const PlayResult result =
      playOperations(factory, bytes.data(), bytes.size(), sequencePlayOptions());
  if (result.ok)
    sink.record(replaySequenceCheck, CheckResult::pass, "");
  else
    sink.record(replaySequenceCheck, CheckResult::fail,
                std::to_string(result.failedStep) + " " + result.failure);
}

std::vector<std::uint8_t> sequenceBytes(std::uint32_t seed, std::uint64_t index) {
  // The shift and the product bind tighter than the exclusive or: the seed fills the upper 32 bits
  // and the index, spread by the product, is mixed over the whole.
  std::uint64_t state = std::uint64_t(seed) << 32 ^ index * 0xD1B54A32D192ED03ull;
  // The remainder is 0 to 504, so a sequence has 8 to 512 bytes.
  const std::size_t length = 8 + std::size_t(splitMix(state) % 505);
  std::vector<std::uint8_t> bytes(length);
  for (std::size_t i = 0; i < length; i += 8) {
    const std::uint64_t word = splitMix(state);
    // Taken from the lowest byte up by shifts, so the machine's byte order does not matter. The
    // last word may be used in part: of 13 bytes, the first word gives 8 and the second 5.
    for (std::size_t k = 0; k < 8 && i + k < length; ++k)
      bytes[i + k] = std::uint8_t(word >> (8 * k));
  }
  return bytes;
}

void checkSequences(LinkHandlerFactory factory, const CheckSettings& settings,
                    CheckSink& sink) {
  const Clock::time_point start = Clock::now();
  const Clock::time_point deadline =
      start + std::chrono::milliseconds(settings.durationMilliseconds);
  std::string ending;
#ifdef _WIN32
  // One process holds every handler and link the sequences make; this many
  // stay well inside a 32-bit process.
  constexpr std::uint64_t mostSequences = 10000;
  SequenceProgress progress;
  playSequences(factory, settings.seed, 0, mostSequences, deadline, progress);
  // Tells a run that stopped at the cap from one that used up its time.
  if (!progress.failed && progress.sequences == mostSequences)
    ending = " (the most one process holds)";
#else
  // Each batch of sequences in a process of its own, which ends its
  // handlers and links as the contract says, by ending; a crash or a hang
  // is then the sequence's, named with it.
  constexpr std::uint64_t sequencesPerProcess = 16;
  // Shared and anonymous, the mapping stays the same memory in parent and player after fork, so
  // the counts outlive a player that crashes.
  void* shared = mmap(nullptr, sizeof(SequenceProgress), PROT_READ | PROT_WRITE,
                      MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (shared == MAP_FAILED) {
    sink.record(
        "sequences.played", CheckResult::fail,
        std::string("cannot share memory with the players: ") + std::strerror(errno));
    return;
  }
  SequenceProgress& progress = *new (shared) SequenceProgress();
  const pid_t group = getpid();
  // A sequence may overrun the deadline by this much before it is a hang.
  const auto grace = std::chrono::seconds(10);
  while (!progress.failed && Clock::now() < deadline) {
    // The count of finished sequences is also the index of the next one: after a first full batch
    // it is 16, and the next player plays 16 to 31.
    const std::uint64_t first = progress.sequences;
    const pid_t player = fork();
    if (player < 0) {
      std::snprintf(progress.failure, sizeof progress.failure,
                    "cannot start a process: %s", std::strerror(errno));
      progress.failed = true;
      break;
    }
    if (player == 0) {
      // Ends with the group's process, however that ends.
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      // The parent may have ended before the death signal was asked for, and then it would never
      // come; a changed parent id shows that.
      if (getppid() != group) _exit(0);
      playSequences(factory, settings.seed, first, sequencesPerProcess, deadline,
                    progress);
      _exit(0);
    }
    int status = 0;
    pid_t waited = 0;
    // Waits without blocking, a look each millisecond, so that a player that hangs can be ended
    // once the grace is over.
    while ((waited = waitpid(player, &status, WNOHANG)) == 0) {
      if (Clock::now() > deadline + grace) {
        kill(player, SIGKILL);
        // Reaps the killed player, so that none is left as a zombie.
        waitpid(player, &status, 0);
        std::snprintf(progress.failure, sizeof progress.failure,
                      "did not finish within %lld s past the run's end",
                      static_cast<long long>(grace.count()));
        progress.failed = true;
        break;
      }
      usleep(1000);
    }
    // Must come before the status is read: a player killed above ended by SIGKILL and would be
    // reported as a crash instead of a hang.
    if (progress.failed) break;
    if (waited == player && WIFSIGNALED(status)) {
      std::snprintf(progress.failure, sizeof progress.failure,
                    "crashed with signal %d (%s)", WTERMSIG(status),
                    strsignal(WTERMSIG(status)));
      progress.failed = true;
    } else if (waited != player || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      std::snprintf(progress.failure, sizeof progress.failure, "ended with status %d",
                    WIFEXITED(status) ? WEXITSTATUS(status) : -1);
      progress.failed = true;
    }
  }
#endif
  // Read from the shared record, so it must be put together before the memory is unmapped below.
  const std::string counts = std::to_string(progress.sequences) + " sequences, " +
                             std::to_string(progress.operations) + " operations in " +
                             secondsText(secondsSince(start)) + ", seed " +
                             std::to_string(settings.seed);
  if (progress.failed)
    sink.record("sequences.played", CheckResult::fail,
                "seed " + std::to_string(settings.seed) + ", sequence " +
                    std::to_string(progress.current) + ": " + progress.failure +
                    " (after " + counts + ")" + replayText(settings));
  else
    sink.record("sequences.played", CheckResult::pass, counts + ending);
#ifndef _WIN32
  munmap(shared, sizeof(SequenceProgress));
#endif
}

namespace {

// The soak's host: one link whose routine writes the block's signal.
struct SoakRoutine {
  // Read by the link's callback and by the model's applyRoutine, so one setting gives both the
  // same signal.
  RoutineConfig config;
  static void ZELM_HOST_MEMBER_CALL write(void* context, BlockDescriptor* block) {
    const RoutineConfig& config = static_cast<SoakRoutine*>(context)->config;
    fillPattern(config, block->buffers[0], block->frames * block->channelCounts[0]);
  }
};

// The block's frame count as a host sets it: mostly full blocks, often any
// count, now and then one the link must clamp.
std::int32_t soakFrameCount(std::uint64_t random) {
  // Of 100 choices, 0 to 49 give a full block, 50 to 96 a varying count and 97 to 99 an entry of
  // frameCounts. The count itself is drawn from the bits above the lowest 8.
  const std::uint32_t choice = std::uint32_t(random % 100);
  if (choice < 50) return 256;
  if (choice < 97) return std::int32_t(random >> 8) % 257;
  return frameCounts[(random >> 8) % (sizeof frameCounts / sizeof frameCounts[0])];
}

// Noise at full scale, silence, or noise a hair above the subnormals.
std::uint8_t soakPattern(std::uint64_t random) {
  // Noise for 90 choices of 100, silence for 6 and the tiny values for 4.
  const std::uint32_t choice = std::uint32_t(random % 100);
  return choice < 90 ? 15 : choice < 96 ? 0 : 16;
}

}  // namespace

void checkSoak(LinkHandlerFactory factory, const CheckSettings& settings,
               CheckSink& sink) {
  LinkHandler* handler = factory();
  if (handler == nullptr) {
    sink.record("soak.factory", CheckResult::fail, "expected a handler, got null");
    return;
  }
  RecordingHostServices services;
  handler->Initialize(&services);
  AudioLink* link = handler->CreateLink();
  if (link == nullptr) {
    sink.record("soak.link", CheckResult::fail, "expected a link, got null");
    return;
  }
  std::int32_t frameVariable = 0;
  SoakRoutine routine;
  routine.config.kind = RoutineKind::writeFrames;
  link->AttachFrameCount(&frameVariable);
  link->SetCallback(&routine, 0, &SoakRoutine::write);

  // The link reads the frame count when it is attached and at each block's
  // start, as the model does.
  ModelLink model;
  model.frameVariable = 0;
  // The link clamps what it reads, so the model must hold the clamped count too, or the two would
  // part at the first block.
  model.frames = clampFrames(frameVariable);
  model.routine = 0;
  std::uint64_t random = std::uint64_t(settings.seed) * 0x9E3779B97F4A7C15ull + 1;
  const Clock::time_point start = Clock::now();
  const Clock::time_point deadline =
      start + std::chrono::milliseconds(settings.durationMilliseconds);
  constexpr double guard = -12345.678;
  // Eight samples longer than the largest block, so that a write just past the end lands in the
  // array and is seen.
  double dest[modelBlockSamples + 8];
  std::uint64_t blocks = 0, frames = 0, switchFlips = 0;
  std::string differs, notFinite;
  // Ends at the first fault of either kind, as the texts describe one sample each.
  while (differs.empty() && notFinite.empty()) {
    // The clock is read once in 1024 blocks to keep its cost out of the run. Block 0 is among
    // them, so a duration of 0 plays nothing.
    if (blocks % 1024 == 0 && Clock::now() >= deadline) break;
    // A switch flipped about every 400 blocks, as a person at the menu does.
    const std::uint64_t flip = splitMix(random);
    // One number serves both choices: its remainder by 400 decides whether to flip, bit 16 which
    // switch.
    if (flip % 400 == 0) {
      const std::int32_t item = (flip >> 16) % 2 ? dcFilterItem : muteItem;
      handler->RunLinkMenuItem(link, item);
      if (item == muteItem)
        model.muted = !model.muted;
      else
        switchFilter(model);
      ++switchFlips;
    }
    // Count, pattern and seed must be set before the model's block and the link's Process, which
    // both read them. Each takes its own number from the stream, in this order, so the seed fixes
    // them.
    frameVariable = soakFrameCount(splitMix(random));
    routine.config.pattern = soakPattern(splitMix(random));
    routine.config.seed = splitMix(random);

    if (model.blockDone) beginBlock(model, &frameVariable);
    model.blockDone = true;
    applyRoutine(routine.config, model);
    treatBlock(model);
    link->Process();
    // Filled anew for each block, so samples left from the block before cannot pass for output of
    // this one.
    for (double& sample : dest) sample = guard;
    link->RouteOutput(nullptr, 0, 0, dest);
    ++blocks;
    frames += std::uint64_t(model.frames);

    // The block's samples over all channels; the model's clamped frame count decides it, not the
    // count the host asked for.
    const std::int32_t count = blockSampleCount(model.frames, model.channels);
    for (std::int32_t i = 0; i < count && differs.empty(); ++i) {
      if (!sameSample(dest[i], model.samples[i]))
        differs = "block " + std::to_string(blocks) + " (" +
                  std::to_string(model.frames) + " frames, " +
                  (model.muted ? "muted" : "not muted") + ", " +
                  (model.filterOn ? "filtered" : "not filtered") + "), sample " +
                  std::to_string(i) + ": expected " + doubleText(model.samples[i]) +
                  ", got " + doubleText(dest[i]);
      // Asked apart from the comparison: were the model's sample not finite and the link's the
      // same, only this would tell. A sample that differs and is not finite fails both verdicts.
      if (!std::isfinite(dest[i]) && notFinite.empty())
        notFinite = "block " + std::to_string(blocks) + ", sample " + std::to_string(i) +
                    ": expected a finite sample, got " + doubleText(dest[i]);
    }
    // From the block's end to the array's end the guard must still stand. A block of 0 frames has
    // no samples, so the whole array is looked at.
    for (std::int32_t i = count; i < modelBlockSamples + 8 && differs.empty(); ++i)
      if (!sameSample(dest[i], guard))
        differs = "block " + std::to_string(blocks) + " of " +
                  std::to_string(model.frames) + " frames: expected nothing written at " +
                  std::to_string(i) + ", past the block's " + std::to_string(count) +
                  " samples, got " + doubleText(dest[i]);
  }
  const std::string run = std::to_string(blocks) + " blocks, " + std::to_string(frames) +
                          " frames, " + std::to_string(switchFlips) +
                          " switch flips in " + secondsText(secondsSince(start));
  // Both verdicts are recorded on every run that gets a link, pass or fail, the first with the
  // run's counts.
  sink.record("soak.bit-exact", differs.empty() ? CheckResult::pass : CheckResult::fail,
              differs.empty() ? run : differs + " (after " + run + ")");
  sink.record("soak.finite", notFinite.empty() ? CheckResult::pass : CheckResult::fail,
              notFinite);
}
