/*
 * Plays the same seeded sequences in two modules and reports the first place where their output
 * differs. For each batch the validator forks one player per module; a player plays a native
 * module itself or has the Windows helper play a DLL, and writes every block as a record and its
 * samples into a pipe. The validator reads one record from each pipe in turn and compares place,
 * then samples. A crash, a hang or a failed load reaches it as a failed read with the reason in
 * `failure`, and counts as a difference.
 */
#include "host/validate/module_comparison.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "host/bridge/bridge_protocol.h"
#include "host/bridge/wine_bridge.h"
#include "host/hosting/module_loader.h"
#include "host/system/command_status.h"
#include "host/system/exit_status.h"
#include "host/system/interruption.h"
#include "host/system/subprocess.h"
#include "host/validate/long_runs.h"
#include "host/validate/replays.h"
#include "host/validate/sequences/operation_checks.h"
#include "host/validate/sequences/operation_player.h"

namespace {

bool isWindowsModule(const std::string& path) {
  // Only the two spellings count, and a name must stand before the ending: "a.dll" is a Windows
  // module, ".dll" alone or "a.Dll" is not.
  return path.size() > 4 && (path.compare(path.size() - 4, 4, ".dll") == 0 ||
                             path.compare(path.size() - 4, 4, ".DLL") == 0);
}

using Clock = std::chrono::steady_clock;

// A run of MODULE lasts this long unless --duration says otherwise.
constexpr int defaultComparisonMilliseconds = 2000;

// One block as a player's process sends it, then its samples. A count of
// -2 ends a sequence, `step` its operations played; -1 says the module did
// not load, -3 that the Windows helper playing a DLL broke off, and `step`
// bytes of why follow.
using bridge::sequenceEnd;
constexpr std::int32_t moduleNotLoaded = -1;
constexpr std::int32_t helperBrokeOff = -3;
// Sent as raw bytes, which works because both ends are one program, forked. It holds no pointers,
// as they would mean nothing in the other process; hence the array for the operation's name.
struct BlockRecord {
  std::uint64_t sequence = 0;
  std::uint64_t step = 0;
  std::int32_t link = 0;
  std::int32_t count = 0;
  char operation[32] = {};
};

bool sendFailure(FILE* blocks, std::int32_t kind, const std::string& why) {
  BlockRecord record;
  record.count = kind;
  // `step` carries the length of the text here, which tells the reader how many bytes follow the
  // record.
  record.step = why.size();
  return std::fwrite(&record, sizeof record, 1, blocks) == 1 &&
         std::fwrite(why.data(), 1, why.size(), blocks) == why.size();
}

bool sendBlock(FILE* blocks, std::uint64_t sequence, std::uint64_t step, int link,
               int count, const char* operation, const double* samples) {
  BlockRecord record;
  record.sequence = sequence;
  record.step = step;
  record.link = link;
  record.count = count;
  // Names longer than 31 characters are cut, for both modules alike, so the comparison of names
  // still holds.
  std::snprintf(record.operation, sizeof record.operation, "%s", operation);
  if (std::fwrite(&record, sizeof record, 1, blocks) != 1) return false;
  // An end has no samples, so `samples` may be null for it. The flush hands over what the stream's
  // buffer still holds, so the validator does not wait for blocks of a finished sequence.
  if (count == sequenceEnd) return std::fflush(blocks) == 0;
  return std::fwrite(samples, sizeof(double), std::size_t(count), blocks) ==
         std::size_t(count);
}

void playNative(const std::string& module, std::uint32_t seed, std::uint64_t first,
                std::uint64_t count, FILE* blocks) {
  LoadedModule loaded;
  std::string error;
  if (!loadModule(module, loaded, error)) {
    sendFailure(blocks, moduleNotLoaded, error);
    return;
  }
  PlayOptions options = sequencePlayOptions();
  std::uint64_t sequence = first;
  // The lambda holds `sequence` by reference, so each block carries the index the loop below has
  // reached.
  options.output = [&](const OutputBlock& block) {
    if (!sendBlock(blocks, sequence, block.step, block.link, block.count, block.operation,
                   block.samples))
      _exit(0);  // the validator has what it wants
  };
  for (; sequence < first + count; ++sequence) {
    const std::vector<std::uint8_t> bytes = sequenceBytes(seed, sequence);
    const PlayResult result =
        playOperations(loaded.factory, bytes.data(), bytes.size(), options);
    if (!sendBlock(blocks, sequence, result.steps, 0, sequenceEnd, "end of sequence",
                   nullptr))
      _exit(0);
  }
}

// The helper plays the sequences (bridge::compareSequencesGroup) and sends
// each block back, passed on here as a native player sends it. The group
// has the time of every block of the batch; the validator's own limit for
// each block ends a helper that hangs sooner.
void playInHelper(const std::string& module, const std::string& bridgePath,
                  std::uint32_t seed, std::uint64_t first, std::uint64_t count,
                  int limitMilliseconds, FILE* blocks) {
  bridge::GroupRequest request;
  request.group = bridge::compareSequencesGroup;
  request.seed = seed;
  // First index and count, parted by a space: "32 16" asks for sequences 32 to 47.
  request.sequence = std::to_string(first) + " " + std::to_string(count);
  bridge::PlayedBlock block;
  std::vector<double> samples;
  bool garbled = false;
  const auto receiveBlock = [&](const std::vector<unsigned char>& payload) {
    // After a garbled block the rest is dropped: the failure record sent for it is to be the last
    // thing the validator reads.
    if (garbled) return;
    if (!bridge::decodeBlock(payload, block, samples)) {
      garbled = true;
      sendFailure(blocks, helperBrokeOff, "sent a garbled block from the Windows helper");
      return;
    }
    if (!sendBlock(blocks, block.sequence, block.step, block.link, block.count,
                   block.operation.c_str(), samples.data()))
      _exit(0);
  };
  const auto receiveVerdict = [&](const std::string&, std::uint32_t result,
                                  const std::string& detail,
                                  const bridge::NamedNumbers&) {
    // A failed verdict in this group is passed on as a module that did not load, with the
    // verdict's detail as the reason.
    if (result == bridge::verdictFail) sendFailure(blocks, moduleNotLoaded, detail);
  };
  std::string ending, helperOutput;
  // One block's limit for each sequence and one more: 16 sequences at 10000 ms give 170000 ms.
  // Worked out in long long and capped, as the product may not fit the int the call takes.
  const long long groupMilliseconds =
      std::min<long long>(std::numeric_limits<int>::max(),
                          (long long)(limitMilliseconds) * (long long)(count + 1));
  // A garbled block has already sent its own failure, and a second one would only follow it
  // unread.
  if (!runWindowsCheckGroup(module, bridgePath, request, int(groupMilliseconds),
                            receiveVerdict, ending, helperOutput, receiveBlock) &&
      !garbled)
    sendFailure(blocks, helperBrokeOff,
                ending.empty() ? "was interrupted" : ending + " in the Windows helper");
}

// Plays `count` of the seed's sequences from `first` on, sending every block.
[[noreturn]] void playSequencesAndSend(const std::string& module,
                                       const std::string& bridgePath, std::uint32_t seed,
                                       std::uint64_t first, std::uint64_t count,
                                       int limitMilliseconds, int channel) {
  becomeModulePlayer();
  std::signal(SIGPIPE, SIG_IGN);  // a closed channel is seen by its write
  FILE* blocks = fdopen(channel, "w");
  if (blocks == nullptr) _exit(3);
  // Static, because the stream uses it until it is closed; setvbuf must come before the first
  // write.
  static char buffer[1 << 16];
  setvbuf(blocks, buffer, _IOFBF, sizeof buffer);
  if (isWindowsModule(module))
    playInHelper(module, bridgePath, seed, first, count, limitMilliseconds, blocks);
  else
    playNative(module, seed, first, count, blocks);
  // Must come before _exit, which does not flush streams: the last blocks or a failure's text may
  // still be in the buffer.
  std::fclose(blocks);
  _exit(0);
}

// One module's player process, as the validator reads it.
class PlayerProcess {
 public:
  PlayerProcess(const std::string& module, const std::string& bridgePath,
                std::uint32_t seed, std::uint64_t first, std::uint64_t count,
                int limitMilliseconds)
      : module(module) {
    int channel[2];
    // Close-on-exec keeps programs the player starts from holding the write end, which would keep
    // the reader from seeing the player's end.
    if (pipe2(channel, O_CLOEXEC) != 0) {
      failure = std::string("cannot make a pipe: ") + std::strerror(errno);
      return;
    }
    // Output still buffered at the fork would be copied into the child and could be written twice.
    std::fflush(nullptr);
    child = fork();
    if (child == 0) {
      // With the read end open here too, the player's writes would not fail once the validator has
      // closed its own.
      close(channel[0]);
      playSequencesAndSend(module, bridgePath, seed, first, count, limitMilliseconds,
                           channel[1]);
    }
    // The parent's copy of the write end must go, or a read would wait on instead of finding the
    // pipe's end when the player has gone.
    close(channel[1]);
    if (child < 0) {
      close(channel[0]);
      failure = std::string("cannot start a process: ") + std::strerror(errno);
      return;
    }
    rememberChild(child);
    descriptor = channel[0];
  }
  ~PlayerProcess() {
    if (descriptor >= 0) close(descriptor);
    // `child` is -1 once ended() has reaped it, so a process id the system may have given to
    // another process gets no signal.
    if (child > 0) {
      kill(-child, SIGKILL);
      kill(child, SIGKILL);
      reap();
    }
  }

  // The next block; false, with `failure` saying why, when there is none
  // within `limitMilliseconds`.
  bool next(BlockRecord& record, std::vector<double>& samples, int limitMilliseconds) {
    // A failure is final: later calls return false at once and keep the first reason. This also
    // keeps ended() from reaping twice.
    if (!failure.empty()) return false;
    if (!receive(&record, sizeof record, limitMilliseconds)) return false;
    if (record.count == sequenceEnd) {
      samples.clear();
      return true;
    }
    if ((record.count == moduleNotLoaded || record.count == helperBrokeOff) &&
        record.step < 4096) {
      std::string why(record.step, '\0');
      if (!why.empty() && !receive(&why[0], why.size(), limitMilliseconds)) return false;
      failure = (record.count == moduleNotLoaded ? "did not load: " : "") + why;
      return false;
    }
    // Checked before the samples are resized, so that a garbled count cannot ask for a huge or
    // negative size. A count of 0 is allowed and reads nothing more.
    if (record.count < 0 || record.count > 4096) {
      failure = "sent a block the player never sends";
      return false;
    }
    samples.resize(std::size_t(record.count));
    return receive(samples.data(), samples.size() * sizeof(double), limitMilliseconds);
  }

  std::string failure;

 private:
  bool receive(void* into, std::size_t size, int limitMilliseconds) {
    auto* bytes = static_cast<char*>(into);
    // One deadline for all the bytes asked for, however many reads they take. A record and its
    // samples are two calls, each with the full limit.
    const Clock::time_point deadline =
        Clock::now() + std::chrono::milliseconds(limitMilliseconds);
    for (std::size_t got = 0; got < size;) {
      const long long left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now())
              .count();
      // Asked before the time, so an interrupted run is not reported as a module that was too
      // slow.
      if (endingSignal() != 0) {
        failure = "was interrupted";
        return false;
      }
      if (left <= 0) {
        failure = "gave no block within " + secondsText(limitMilliseconds);
        return false;
      }
      pollfd wanted{descriptor, POLLIN, 0};
      // Waits at most 50 ms at a time, so an ending signal is noticed soon: with 120 ms left it
      // waits 50, 50 and then the rest. A timeout and an error of poll both go round the loop,
      // where the deadline ends them.
      if (poll(&wanted, 1, int(std::min<long long>(left, 50))) <= 0) continue;
      const ssize_t read = ::read(descriptor, bytes + got, size - got);
      if (read < 0 && errno == EINTR) continue;
      // 0 is the end of the pipe: the player is gone or has closed its channel.
      if (read <= 0) {
        ended();
        return false;
      }
      got += std::size_t(read);
    }
    return true;
  }

  // The process ended before it was told to.
  void ended() {
    const int status = reap();
    if (WIFSIGNALED(status))
      failure = "crashed with " + signalName(WTERMSIG(status));
    else
      failure =
          "ended the process (exit status " + std::to_string(WEXITSTATUS(status)) + ")";
  }

  // Needs a child not yet waited for. It leaves `child` at -1, which tells the destructor that
  // nothing is left to end.
  int reap() {
    kill(-child, SIGKILL);  // what the module started
    int status = 0;
    // A signal can break off the wait, which is then begun again; any other error ends the loop.
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    forgetChild(child);
    child = -1;
    return status;
  }

  std::string module;
  pid_t child = -1;
  int descriptor = -1;
};

// Maps doubles to integers in the same order, neighbours one apart. A negative double's bits grow
// with its size, so they are turned round: -0.0 becomes 0, like 0.0, and the negative value
// nearest zero becomes -1.
std::int64_t orderedBits(double value) {
  std::int64_t bits = 0;
  std::memcpy(&bits, &value, sizeof bits);
  return bits < 0 ? std::numeric_limits<std::int64_t>::min() - bits : bits;
}

std::string placeText(std::uint64_t block, const BlockRecord& record) {
  if (record.count == sequenceEnd)
    return "the end of sequence " + std::to_string(record.sequence) + " after " +
           std::to_string(record.step) + " operations";
  return std::to_string(record.count) + " samples of block " + std::to_string(block) +
         " (sequence " + std::to_string(record.sequence) + ", step " +
         std::to_string(record.step) + ", " + record.operation + " of link " +
         std::to_string(record.link) + ")";
}

// Where two blocks of the same place first differ; empty when they do not.
std::string sampleDifference(std::uint64_t block, const BlockRecord& record,
                             const std::vector<double>& a, const std::vector<double>& b) {
  // Relies on `a` and `b` being equally long, which compareModules has settled by comparing the
  // counts first.
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (sameSample(a[i], b[i])) continue;
    const SampleDistance distance = distanceBetween(a[i], b[i]);
    // Holds the distance in words, for finite samples only. In the text below, sample 5 is channel
    // 1 of frame 2.
    char apart[160];
    if (distance.comparable)
      std::snprintf(apart, sizeof apart,
                    "%llu ULP apart, %.1f dB relative to the larger, %.1f dB relative to "
                    "full scale",
                    distance.ulps, distance.decibels, distance.decibelsFullScale);
    else
      std::snprintf(apart, sizeof apart, "not both finite");
    // The block's samples are frames of two channels, interleaved.
    return "at block " + std::to_string(block) + " (sequence " +
           std::to_string(record.sequence) + ", step " + std::to_string(record.step) +
           ", " + record.operation + " of link " + std::to_string(record.link) +
           "), sample " + std::to_string(i) + " (channel " + std::to_string(i % 2) +
           ", frame " + std::to_string(i / 2) + "): " + doubleText(a[i]) + " against " +
           doubleText(b[i]) + ", " + apart;
  }
  return "";
}

}  // namespace

SampleDistance distanceBetween(double a, double b) {
  SampleDistance distance;
  if (!std::isfinite(a) || !std::isfinite(b)) {
    distance.comparable = false;
    return distance;
  }
  const std::int64_t x = orderedBits(a), y = orderedBits(b);
  // Subtracted as unsigned, the larger first, because the distance between a large positive and a
  // large negative value overflows a signed integer. The values nearest zero on either side, 1 and
  // -1, are 2 apart.
  distance.ulps =
      x > y ? std::uint64_t(x) - std::uint64_t(y) : std::uint64_t(y) - std::uint64_t(x);
  const double larger = std::max(std::fabs(a), std::fabs(b));
  // For 1.0 against 0.5 the difference is half the larger, about -6 dB. Two zeros would divide 0
  // by 0, so they are given 0 dB.
  distance.decibels = larger == 0.0 ? 0.0 : 20.0 * std::log10(std::fabs(a - b) / larger);
  distance.decibelsFullScale = 20.0 * std::log10(std::fabs(a - b));
  return distance;
}

int compareModules(const ValidateOptions& options) {
  // Both modules are looked at before a process is started, so a DLL that cannot be hosted ends as
  // a usage error and not as a difference.
  for (const std::string& path : {options.module, options.against}) {
    std::string error;
    if (isWindowsModule(path) && !canHostWindowsModule(path, options.bridge, error))
      return usageFailed(error);
  }
  const int milliseconds = options.durationGiven ? options.durationMilliseconds
                                                 : defaultComparisonMilliseconds;
  const Clock::time_point end = Clock::now() + std::chrono::milliseconds(milliseconds);
  BlockRecord a, b;
  std::vector<double> samplesA, samplesB;
  // Counts the blocks compared, ends of sequences left out, and so is also the index, from 0, of
  // the block being read.
  std::uint64_t blocks = 0;
  std::string difference;
  // Each batch of sequences in a new process for each module, as the
  // sequences group plays them: the contract hands no handler or link back.
  constexpr std::uint64_t sequencesPerProcess = 16;
  // The time is looked at between batches, so a batch that has begun is compared to its end. The
  // indexes run on: 0 to 15, then 16 to 31.
  for (std::uint64_t first = 0; difference.empty() && Clock::now() < end;
       first += sequencesPerProcess) {
    // Both players are started before either is read, so they work side by side. They are ended
    // and reaped as each round of the loop closes.
    PlayerProcess module(options.module, options.bridge, options.seed, first,
                         sequencesPerProcess, options.timeoutMilliseconds);
    PlayerProcess old(options.against, options.bridge, options.seed, first,
                      sequencesPerProcess, options.timeoutMilliseconds);
    // Block by block in both, to the batch's end or the first difference.
    while (difference.empty()) {
      const bool fromModule = module.next(a, samplesA, options.timeoutMilliseconds);
      // The second module is not read once the first has failed, so the failure reported below is
      // the one that came first.
      const bool fromOld =
          fromModule && old.next(b, samplesB, options.timeoutMilliseconds);
      if (!fromModule || !fromOld) {
        // An interruption fails the reads too and must not pass for a difference. Returning from
        // here still ends both players.
        if (endingSignal() != 0) return exitStatusForSignal(endingSignal());
        difference = "at block " + std::to_string(blocks) + ": " +
                     (fromModule ? options.against + " " + old.failure
                                 : options.module + " " + module.failure);
        break;
      }
      // Differing step counts at two ends get a text of their own, ahead of the general test of
      // places, which would catch them as well. Samples are compared only when sequence, step,
      // link, count and operation all agree.
      if (a.count == sequenceEnd && b.count == sequenceEnd && a.step != b.step)
        difference = "in sequence " + std::to_string(a.sequence) + ": " + options.module +
                     " played " + std::to_string(a.step) + " operations, " +
                     options.against + " " + std::to_string(b.step) +
                     " (a sequence ends early where the module broke a promise of the "
                     "contract)";
      else if (a.sequence != b.sequence || a.step != b.step || a.link != b.link ||
               a.count != b.count || std::strcmp(a.operation, b.operation) != 0)
        difference = "at block " + std::to_string(blocks) + ": " + options.module +
                     " gave " + placeText(blocks, a) + ", " + options.against + " " +
                     placeText(blocks, b) +
                     " (a sequence ends early where the module broke a promise of the "
                     "contract)";
      else if (a.count != sequenceEnd)
        difference = sampleDifference(blocks++, a, samplesA, samplesB);
      else if (a.sequence + 1 == first + sequencesPerProcess)
        break;
    }
  }
  if (endingSignal() != 0) return exitStatusForSignal(endingSignal());
  // `a` still holds the last end read: after two full batches its index is 31, so 32 sequences
  // were played.
  const std::string played = std::to_string(a.sequence + 1) + " sequences of seed " +
                             std::to_string(options.seed);
  std::string text;
  if (difference.empty())
    text = options.module + " and " + options.against + " gave the same " +
           std::to_string(blocks) + " blocks, bit for bit, in " + played;
  else
    text = options.module + " and " + options.against + " differ " + difference;
  const int status = difference.empty() ? exitOk : exitFailed;
  // Quiet drops only the text of a match; a difference is still told.
  if (options.quiet) return status == exitOk ? exitOk : commandFailed(text);
  const int shown = reportOnStandardOutput(text + "\n", "");
  // A report that could not be written outweighs the comparison's own status.
  return shown == exitOk ? status : shown;
}
