#include "host/validate/module_comparison.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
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

#include "host/hosting/module_loader.h"
#include "host/system/command_status.h"
#include "host/system/exit_status.h"
#include "host/system/interruption.h"
#include "host/system/subprocess.h"
#include "host/validate/long_runs.h"
#include "host/validate/sequences/operation_checks.h"
#include "host/validate/sequences/operation_player.h"

namespace {

using Clock = std::chrono::steady_clock;

// A run of MODULE lasts this long unless --duration says otherwise.
constexpr int defaultComparisonMilliseconds = 2000;

// One block as a player's process sends it, then its samples. A count of
// -2 ends a sequence, `step` its operations played; -1 says the module did
// not load, and `step` bytes of why follow.
constexpr std::int32_t sequenceEnd = -2;
struct BlockRecord {
  std::uint64_t sequence = 0;
  std::uint64_t step = 0;
  std::int32_t link = 0;
  std::int32_t count = 0;
  char operation[32] = {};
};

// Plays `count` of the seed's sequences from `first` on, sending every block.
[[noreturn]] void playSequencesAndSend(const std::string& module, std::uint32_t seed,
                                       std::uint64_t first, std::uint64_t count,
                                       int channel) {
  // A process group of its own, ended whole with what the module started.
  setpgid(0, 0);
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  for (int signal = 1; signal < NSIG; ++signal) std::signal(signal, SIG_DFL);
  const int nothing = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (nothing >= 0) {
    dup2(nothing, STDIN_FILENO);
    dup2(nothing, STDOUT_FILENO);
  }
  const rlimit noCore{0, 0};
  setrlimit(RLIMIT_CORE, &noCore);
  FILE* blocks = fdopen(channel, "w");
  if (blocks == nullptr) _exit(3);
  static char buffer[1 << 16];
  setvbuf(blocks, buffer, _IOFBF, sizeof buffer);
  LoadedModule loaded;
  std::string error;
  if (!loadModule(module, loaded, error)) {
    BlockRecord record;
    record.count = -1;
    record.step = error.size();
    std::fwrite(&record, sizeof record, 1, blocks);
    std::fwrite(error.data(), 1, error.size(), blocks);
    std::fclose(blocks);
    _exit(0);
  }
  PlayOptions options = sequencePlayOptions();
  std::uint64_t sequence = first;
  options.output = [&](const OutputBlock& block) {
    BlockRecord record;
    record.sequence = sequence;
    record.step = block.step;
    record.link = block.link;
    record.count = block.count;
    std::snprintf(record.operation, sizeof record.operation, "%s", block.operation);
    if (std::fwrite(&record, sizeof record, 1, blocks) != 1 ||
        std::fwrite(block.samples, sizeof(double), std::size_t(block.count), blocks) !=
            std::size_t(block.count))
      _exit(0);  // the validator has what it wants
  };
  for (; sequence < first + count; ++sequence) {
    const std::vector<std::uint8_t> bytes = sequenceBytes(seed, sequence);
    const PlayResult result =
        playOperations(loaded.factory, bytes.data(), bytes.size(), options);
    BlockRecord end;
    end.sequence = sequence;
    end.step = result.steps;
    end.count = sequenceEnd;
    std::snprintf(end.operation, sizeof end.operation, "%s", "end of sequence");
    if (std::fwrite(&end, sizeof end, 1, blocks) != 1 || std::fflush(blocks) != 0)
      _exit(0);
  }
  std::fclose(blocks);
  _exit(0);
}

std::string signalText(int signal) {
  const char* description = strsignal(signal);
  return "signal " + std::to_string(signal) + " (" + (description ? description : "?") +
         ")";
}

// One module's player process, as the validator reads it.
class PlayerProcess {
 public:
  PlayerProcess(const std::string& module, std::uint32_t seed, std::uint64_t first,
                std::uint64_t count)
      : module(module) {
    int channel[2];
    if (pipe2(channel, O_CLOEXEC) != 0) {
      failure = std::string("cannot make a pipe: ") + std::strerror(errno);
      return;
    }
    std::fflush(nullptr);
    child = fork();
    if (child == 0) {
      close(channel[0]);
      playSequencesAndSend(module, seed, first, count, channel[1]);
    }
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
    if (child > 0) {
      kill(-child, SIGKILL);
      kill(child, SIGKILL);
      reap();
    }
  }

  // The next block; false, with `failure` saying why, when there is none
  // within `limitMilliseconds`.
  bool next(BlockRecord& record, std::vector<double>& samples, int limitMilliseconds) {
    if (!failure.empty()) return false;
    if (!receive(&record, sizeof record, limitMilliseconds)) return false;
    if (record.count == sequenceEnd) {
      samples.clear();
      return true;
    }
    if (record.count == -1 && record.step < 4096) {
      std::string why(record.step, '\0');
      receive(&why[0], why.size(), limitMilliseconds);
      failure = "did not load: " + why;
      return false;
    }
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
    const Clock::time_point deadline =
        Clock::now() + std::chrono::milliseconds(limitMilliseconds);
    for (std::size_t got = 0; got < size;) {
      const long long left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now())
              .count();
      if (endingSignal() != 0) {
        failure = "was interrupted";
        return false;
      }
      if (left <= 0) {
        failure = "gave no block within " + secondsText(limitMilliseconds);
        return false;
      }
      pollfd wanted{descriptor, POLLIN, 0};
      if (poll(&wanted, 1, int(std::min<long long>(left, 50))) <= 0) continue;
      const ssize_t read = ::read(descriptor, bytes + got, size - got);
      if (read < 0 && errno == EINTR) continue;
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
      failure = "crashed with " + signalText(WTERMSIG(status));
    else
      failure =
          "ended the process (exit status " + std::to_string(WEXITSTATUS(status)) + ")";
  }

  int reap() {
    kill(-child, SIGKILL);  // what the module started
    int status = 0;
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
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (sameSample(a[i], b[i])) continue;
    const SampleDistance distance = distanceBetween(a[i], b[i]);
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
  distance.ulps =
      x > y ? std::uint64_t(x) - std::uint64_t(y) : std::uint64_t(y) - std::uint64_t(x);
  const double larger = std::max(std::fabs(a), std::fabs(b));
  distance.decibels = larger == 0.0 ? 0.0 : 20.0 * std::log10(std::fabs(a - b) / larger);
  distance.decibelsFullScale = 20.0 * std::log10(std::fabs(a - b));
  return distance;
}

int compareModules(const ValidateOptions& options) {
  for (const std::string& path : {options.module, options.against})
    if (path.size() > 4 && (path.compare(path.size() - 4, 4, ".dll") == 0 ||
                            path.compare(path.size() - 4, 4, ".DLL") == 0))
      return usageFailed("--against compares native modules; " + path + " is a DLL");
  const int milliseconds = options.durationGiven ? options.durationMilliseconds
                                                 : defaultComparisonMilliseconds;
  const Clock::time_point end = Clock::now() + std::chrono::milliseconds(milliseconds);
  BlockRecord a, b;
  std::vector<double> samplesA, samplesB;
  std::uint64_t blocks = 0;
  std::string difference;
  // Each batch of sequences in a new process for each module, as the
  // sequences group plays them: the contract hands no handler or link back.
  constexpr std::uint64_t sequencesPerProcess = 16;
  for (std::uint64_t first = 0; difference.empty() && Clock::now() < end;
       first += sequencesPerProcess) {
    PlayerProcess module(options.module, options.seed, first, sequencesPerProcess);
    PlayerProcess old(options.against, options.seed, first, sequencesPerProcess);
    // Block by block in both, to the batch's end or the first difference.
    while (difference.empty()) {
      const bool fromModule = module.next(a, samplesA, options.timeoutMilliseconds);
      const bool fromOld =
          fromModule && old.next(b, samplesB, options.timeoutMilliseconds);
      if (!fromModule || !fromOld) {
        if (endingSignal() != 0) return exitStatusForSignal(endingSignal());
        difference = "at block " + std::to_string(blocks) + ": " +
                     (fromModule ? options.against + " " + old.failure
                                 : options.module + " " + module.failure);
        break;
      }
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
  const std::string played = std::to_string(a.sequence + 1) + " sequences of seed " +
                             std::to_string(options.seed);
  std::string text;
  if (difference.empty())
    text = options.module + " and " + options.against + " gave the same " +
           std::to_string(blocks) + " blocks, bit for bit, in " + played;
  else
    text = options.module + " and " + options.against + " differ " + difference;
  const int status = difference.empty() ? exitOk : exitFailed;
  if (options.quiet) return status == exitOk ? exitOk : commandFailed(text);
  const int shown = reportOnStandardOutput(text + "\n", "");
  return shown == exitOk ? status : shown;
}
