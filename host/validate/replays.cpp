/*
 * Plays one sequence of operations on a module in a process of its own, so that a crash or a hang
 * there becomes a SequenceOutcome here. A DLL goes to the Windows helper and anything else to a
 * forked child that reports through a pipe. Shrinking repeats such plays to find a shorter
 * sequence that still fails, saving writes that sequence as text, and replaying parses such a text
 * and plays it again. An ending signal cuts a play short and makes it look failed, so
 * endingSignal() has to be asked before an outcome is believed.
 */
#include "host/validate/replays.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "host/bridge/bridge_protocol.h"
#include "host/bridge/wine_bridge.h"
#include "host/hosting/module_loader.h"
#include "host/system/command_status.h"
#include "host/system/exit_status.h"
#include "host/system/interruption.h"
#include "host/system/subprocess.h"
#include "host/validate/long_runs.h"
#include "host/validate/sequences/operation_player.h"
#include "host/validate/sequences/operation_text.h"

// Runs in a freshly forked child before any module code, and changes the process for good.
void becomeModulePlayer() {
  // A process group of its own lets the parent's kill(-child) also reach processes the module
  // started.
  setpgid(0, 0);
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  // Handlers survive fork. With the default actions back, a crash ends the child by its signal,
  // which is what outcomeOf looks for. SIGKILL and SIGSTOP refuse the change, which does no harm.
  for (int signal = 1; signal < NSIG; ++signal) std::signal(signal, SIG_DFL);
  const int nothing = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (nothing >= 0) {
    // The copies dup2 makes lack O_CLOEXEC, so programs the module starts get /dev/null too.
    // Standard error stays as it was.
    dup2(nothing, STDIN_FILENO);
    dup2(nothing, STDOUT_FILENO);
  }
  // Shrinking may crash a child many hundreds of times; none of them is to leave a core file.
  const rlimit noCore{0, 0};
  setrlimit(RLIMIT_CORE, &noCore);
}

namespace {

using Clock = std::chrono::steady_clock;

// The child's end: "ok", or "fail STEP" and the failure on the next line.
[[noreturn]] void playAndSay(const std::string& module,
                             const std::vector<std::uint8_t>& bytes, int channel) {
  becomeModulePlayer();
  std::string said;
  LoadedModule loaded;
  std::string error;
  if (!loadModule(module, loaded, error)) {
    // Step -1 stands for a failure outside the sequence; placeOf then names no line.
    said = "fail -1\nthe module did not load: " + error;
  } else {
    const PlayResult result =
        playOperations(loaded.factory, bytes.data(), bytes.size(), sequencePlayOptions());
    said = result.ok
               ? "ok"
               : "fail " + std::to_string(result.failedStep) + "\n" + result.failure;
  }
  // A write to a pipe may take only part of the text, so the rest is sent in further turns.
  for (std::size_t sent = 0; sent < said.size();) {
    const ssize_t wrote = write(channel, said.data() + sent, said.size() - sent);
    if (wrote <= 0) break;
    sent += std::size_t(wrote);
  }
  // Skips the exit handlers and static destructors, the module's as well as those copied from the
  // parent. The status is 0 even for a failed sequence, since the text carries the verdict.
  _exit(0);
}

// The order of the tests matters. A timeout comes first, because the parent's own SIGKILL would
// otherwise read as a crash; a signal comes before the text, so a child that said "ok" and then
// crashed still fails.
SequenceOutcome outcomeOf(const std::string& said, int status, bool timedOut,
                          int limitMilliseconds) {
  SequenceOutcome outcome;
  outcome.failed = true;
  if (timedOut) {
    outcome.failure = "did not finish within " + secondsText(limitMilliseconds);
  } else if (WIFSIGNALED(status)) {
    outcome.failure = "crashed with " + signalName(WTERMSIG(status));
  } else if (said == "ok" && WEXITSTATUS(status) == 0) {
    // Both are needed: a module that calls exit(0) itself leaves status 0 but no "ok".
    outcome.failed = false;
  } else if (said.compare(0, 5, "fail ") == 0) {
    const std::size_t lineEnd = said.find('\n');
    // "fail 12\nwrong sample" gives step 12 and the failure "wrong sample"; strtol stops at the
    // line end.
    outcome.step = std::strtol(said.c_str() + 5, nullptr, 10);
    outcome.failure = lineEnd == std::string::npos ? "" : said.substr(lineEnd + 1);
  } else {
    outcome.failure = "the module ended the process (exit status " +
                      std::to_string(WEXITSTATUS(status)) + ")";
  }
  return outcome;
}

bool readWholeFile(const std::string& path, std::string& text, std::string& error) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream content;
  // For an empty file this sets the fail bit of content, not of file, so the result is an empty
  // text and true.
  if (file) content << file.rdbuf();
  if (!file || file.bad()) {
    error = path + ": cannot read: " + std::strerror(errno);
    return false;
  }
  text = content.str();
  return true;
}

bool endsWith(const std::string& text, const std::string& end) {
  return text.size() >= end.size() &&
         text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// Only these two spellings count; a name in mixed case such as "a.Dll" is played as a native
// module.
bool isDll(const std::string& module) {
  return endsWith(module, ".dll") || endsWith(module, ".DLL");
}

// Where in the file the failing step stands.
std::string placeOf(const std::vector<SequenceOperation>& operations,
                    const SequenceOutcome& outcome) {
  if (outcome.step < 0 || std::size_t(outcome.step) >= operations.size()) return "";
  const SequenceOperation& operation = operations[std::size_t(outcome.step)];
  return " at line " + std::to_string(operation.line) + " (" +
         operationName(operation.operation) + ")";
}

// Forks a child to play the bytes and gathers its text until it ends, closes the pipe or runs out
// of time. Then it kills what is left of the child's group and reaps the child.
SequenceOutcome playInChild(const std::string& module,
                            const std::vector<std::uint8_t>& bytes,
                            int limitMilliseconds) {
  int channel[2];
  SequenceOutcome outcome;
  if (pipe2(channel, O_CLOEXEC) != 0) {
    outcome.failed = true;
    outcome.failure = std::string("cannot make a pipe: ") + std::strerror(errno);
    return outcome;
  }
  // Unwritten stdio buffers are copied by fork, and a module that calls exit would write the copy
  // out a second time.
  std::fflush(nullptr);
  const pid_t child = fork();
  if (child == 0) {
    close(channel[0]);
    playAndSay(module, bytes, channel[1]);
  }
  // While the parent held this end open, read could not report the end of the pipe.
  close(channel[1]);
  if (child < 0) {
    close(channel[0]);
    outcome.failed = true;
    outcome.failure = std::string("cannot start a process: ") + std::strerror(errno);
    return outcome;
  }
  rememberChild(child);
  const Clock::time_point deadline =
      Clock::now() + std::chrono::milliseconds(limitMilliseconds);
  std::string said;
  bool timedOut = false;
  for (;;) {
    const long long left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now())
            .count();
    // An ending signal is treated as a timeout so that the child is killed below.
    if (left <= 0 || endingSignal() != 0) {
      timedOut = true;
      break;
    }
    // The child's end is seen by waitid, not by the pipe, which what the
    // module started may hold open.
    siginfo_t seen{};
    // WNOWAIT leaves the child unreaped, so waitpid below still gets its status and its number
    // cannot be reused meanwhile. With nothing to report, si_pid stays 0.
    const bool ended =
        waitid(P_PID, id_t(child), &seen, WEXITED | WNOHANG | WNOWAIT) == 0 &&
        seen.si_pid == child;
    pollfd wanted{channel[0], POLLIN, 0};
    // Waits at most 50 ms, so that the child's end and an ending signal are noticed soon. Once the
    // child has ended the wait is 0: text still in the pipe is read first, and the loop ends when
    // there is none.
    if (poll(&wanted, 1, ended ? 0 : int(std::min<long long>(left, 50))) <= 0) {
      if (ended) break;
      continue;
    }
    char buffer[4096];
    const ssize_t got = read(channel[0], buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    // Past 64 KiB the text is still read but dropped; if it were left in the pipe, the child would
    // block on writing.
    if (said.size() < 65536) said.append(buffer, std::size_t(got));
  }
  close(channel[0]);
  // Named by itself as well, since a child that has not yet reached setpgid has no group for the
  // next kill to find.
  if (timedOut) kill(child, SIGKILL);
  // Must come before waitpid: until then the child's number, and so the group's, cannot pass to
  // another process.
  kill(-child, SIGKILL);
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  forgetChild(child);
  return outcomeOf(said, status, timedOut, limitMilliseconds);
}

// The helper plays it as the pseudo-group replaySequenceGroup, whose one
// verdict says how it went.
SequenceOutcome playInHelper(const std::string& module, const std::string& bridgePath,
                             const std::vector<std::uint8_t>& bytes,
                             int limitMilliseconds) {
  bridge::GroupRequest request;
  request.group = bridge::replaySequenceGroup;
  request.sequence.assign(bytes.begin(), bytes.end());
  SequenceOutcome outcome;
  bool played = false;
  const auto receive = [&](const std::string& check, std::uint32_t result,
                           const std::string& detail, const bridge::NamedNumbers&) {
    if (check != replaySequenceCheck) {  // the DLL did not load
      outcome.failed = true;
      outcome.failure = detail;
      return;
    }
    played = true;
    // A pass leaves the outcome as it began, not failed.
    if (result != bridge::verdictFail) return;
    outcome.failed = true;
    char* rest = nullptr;
    // The detail starts with the step: "12 wrong sample" gives step 12 and "wrong sample".
    outcome.step = std::strtol(detail.c_str(), &rest, 10);
    outcome.failure = *rest == ' ' ? rest + 1 : rest;
  };
  std::string ending, helperOutput;
  const bool ranToEnd = runWindowsCheckGroup(
      module, bridgePath, request, limitMilliseconds, receive, ending, helperOutput);
  if (!ranToEnd && ending.empty()) ending = "was interrupted";
  // A helper that ended badly overrides a verdict already received, and the step that came with it
  // is cleared.
  if (!ending.empty()) {
    outcome.failed = true;
    outcome.step = -1;
    outcome.failure = "the Windows helper " + ending;
  } else if (!played && !outcome.failed) {
    outcome.failed = true;
    outcome.failure = "the Windows helper said nothing of the sequence";
  }
  return outcome;
}

}  // namespace

SequenceOutcome playApart(const std::string& module, const std::string& bridge,
                          const std::vector<std::uint8_t>& bytes, int limitMilliseconds) {
  return isDll(module) ? playInHelper(module, bridge, bytes, limitMilliseconds)
                       : playInChild(module, bytes, limitMilliseconds);
}

// Drops runs of operations, then sets arguments to zero, keeping each change after which the
// sequence still fails in any way, not necessarily the first way. When the tries or the time run
// out, the shortest sequence found so far is returned. The caller must have seen the given bytes
// fail, as they are not played here.
std::vector<std::uint8_t> shrinkFailure(const std::string& module,
                                        const std::string& bridge,
                                        std::vector<std::uint8_t> bytes, int tries,
                                        int milliseconds) {
  const Clock::time_point deadline =
      Clock::now() + std::chrono::milliseconds(milliseconds);
  // A candidate that hangs fails too; it may hold up the shrinking this long.
  constexpr int candidateMilliseconds = 5000;
  // Out of tries or time, this says no without playing, so no further change is kept. Both phases
  // draw on the same tries. The deadline is checked only before a play, so the last one may
  // overrun it by up to candidateMilliseconds.
  const auto stillFails = [&](const std::vector<SequenceOperation>& candidate) {
    if (tries <= 0 || Clock::now() >= deadline || endingSignal() != 0) return false;
    --tries;
    // An ending signal ends a candidate's play too: that is no failure of it.
    const bool failed =
        playApart(module, bridge, joinOperations(candidate), candidateMilliseconds)
            .failed;
    return failed && endingSignal() == 0;
  };
  std::vector<SequenceOperation> operations = splitOperations(bytes);
  // With 8 operations the runs are 4 long, then 2, then 1. A length is repeated until a whole pass
  // drops nothing, because one drop can make another possible.
  for (std::size_t run = std::max<std::size_t>(1, operations.size() / 2); run >= 1;) {
    bool dropped = false;
    for (std::size_t start = 0; start < operations.size();) {
      std::vector<SequenceOperation> candidate(operations.begin(),
                                               operations.begin() + long(start));
      candidate.insert(
          candidate.end(),
          operations.begin() + long(std::min(start + run, operations.size())),
          operations.end());
      // An empty candidate is not tried, so at least one operation remains. After a drop start
      // stays put, as the following operations have moved up to it.
      if (!candidate.empty() && stillFails(candidate)) {
        operations = std::move(candidate);
        dropped = true;
      } else {
        start += run;
      }
    }
    if (!dropped) {
      if (run == 1) break;
      run /= 2;
    }
    if (tries <= 0 || Clock::now() >= deadline) break;
  }
  // Zeroing changes no sizes, so both indexes stay valid when a candidate is taken over.
  for (std::size_t i = 0; i < operations.size(); ++i)
    for (std::size_t k = 0; k < operations[i].arguments.size(); ++k) {
      if (operations[i].arguments[k] == 0) continue;
      std::vector<SequenceOperation> candidate = operations;
      candidate[i].arguments[k] = 0;
      if (stillFails(candidate)) operations = std::move(candidate);
    }
  return joinOperations(operations);
}

// Returns false only when the file cannot be written. When there is nothing to save, the verdict's
// detail says why and the result is true.
bool saveSequenceFailure(const ValidateOptions& options, ValidationReport& report,
                         ReportFile& file, std::string& error) {
  for (Verdict& verdict : report.verdicts) {
    if (verdict.name != "sequences.played" || verdict.result != CheckResult::fail)
      continue;
    unsigned long seed = 0;
    unsigned long long index = 0;
    // The detail is the only carrier of the index: "seed 5, sequence 12: ..." gives 5 and 12. Any
    // other wording, or another seed, means there is no sequence to rebuild.
    if (std::sscanf(verdict.detail.c_str(), "seed %lu, sequence %llu:", &seed, &index) !=
            2 ||
        seed != options.seed) {
      verdict.detail += "; no sequence of this seed failed, so nothing was saved to " +
                        options.saveFailure;
      return true;
    }
    const std::vector<std::uint8_t> bytes = sequenceBytes(options.seed, index);
    const int limit = options.timeoutMilliseconds;
    // The sequences group plays several sequences in one process, so a failure may depend on what
    // an earlier one left behind. Shrinking needs one that fails alone.
    if (!playApart(options.module, options.bridge, bytes, limit).failed) {
      verdict.detail +=
          "; the sequence does not fail when played on its own, so nothing was saved "
          "to " +
          options.saveFailure;
      return true;
    }
    // The time runs out first when a play takes more than 15 ms on average (30000 / 2000).
    constexpr int shrinkTries = 2000;
    constexpr int shrinkMilliseconds = 30000;
    const std::vector<std::uint8_t> shrunk = shrinkFailure(
        options.module, options.bridge, bytes, shrinkTries, shrinkMilliseconds);
    const std::string origin =
        "seed " + std::to_string(options.seed) + ", sequence " + std::to_string(index) +
        ", shrunk from " + std::to_string(splitOperations(bytes).size()) + " operations";
    // An interrupted shrinking leaves the old file: its sequence is no proof.
    if (endingSignal() != 0) return true;
    if (!file.write(operationText(splitOperations(shrunk), origin), error)) return false;
    verdict.detail += "; replay: linkhost validate " + options.module + " --replay " +
                      options.saveFailure;
    return true;
  }
  return true;
}

namespace {

int reportReplay(const ValidateOptions& options,
                 const std::vector<SequenceOperation>& operations,
                 const SequenceOutcome& outcome) {
  // Asked before the outcome, since an interrupted play comes back as failed.
  if (endingSignal() != 0) return exitStatusForSignal(endingSignal());
  if (outcome.failed) {
    // The line of the file says where; the player's own "step N (name): "
    // would say it again.
    const std::string place = placeOf(operations, outcome);
    std::string failure = outcome.failure;
    const std::size_t named = failure.find("): ");
    // With a place found, "step 3 (Process): wrong sample" is cut to "wrong sample"; without one
    // the prefix stays, as nothing else says where.
    if (!place.empty() && failure.compare(0, 5, "step ") == 0 &&
        named != std::string::npos)
      failure.erase(0, named + 3);
    const std::string line = options.module + " fails the sequence of " + options.replay +
                             place + ": " + failure;
    if (options.quiet) return commandFailed(line);
    const int shown = reportOnStandardOutput(line + "\n", "");
    // If the report could not be written, that status is returned instead of exitFailed.
    return shown == exitOk ? exitFailed : shown;
  }
  if (options.quiet) return exitOk;
  return reportOnStandardOutput(
      options.module + " plays the " + std::to_string(operations.size()) +
          " operations of " + options.replay + " as the contract says\n",
      "");
}

}  // namespace

// Errors in the file, the options or the hosting of a DLL are returned as usage errors before any
// operation is played.
int replaySequence(const ValidateOptions& options) {
  std::string text, error;
  if (!readWholeFile(options.replay, text, error)) return usageFailed(error);
  std::vector<SequenceOperation> operations;
  if (!parseOperationText(text, operations, error))
    return usageFailed(options.replay + ": " + error);
  if (isDll(options.module)) {
    if (options.inProcess)
      return usageFailed(
          "--in-process plays a native module inside linkhost; a DLL plays only in the "
          "Windows helper");
    if (!canHostWindowsModule(options.module, options.bridge, error))
      return usageFailed(error);
  }
  const std::vector<std::uint8_t> bytes = joinOperations(operations);
  if (!options.inProcess)
    return reportReplay(
        options, operations,
        playApart(options.module, options.bridge, bytes, options.timeoutMilliseconds));
  // Inside linkhost no time limit applies, and a crash of the module ends linkhost itself.
  LoadedModule loaded;
  if (!loadModule(options.module, loaded, error)) return usageFailed(error);
  const PlayResult result =
      playOperations(loaded.factory, bytes.data(), bytes.size(), sequencePlayOptions());
  SequenceOutcome outcome;
  outcome.failed = !result.ok;
  outcome.failure = result.failure;
  outcome.step = result.failedStep;
  const int status = reportReplay(options, operations, outcome);
  // The module's handlers and links live until the process ends, as the
  // contract gives them no way back: linkhost ends at once, as the
  // children of a replay do, so that they are not taken for leaks.
  std::fflush(nullptr);
  // _exit does not write out stdio buffers, hence the fflush before it.
  _exit(status);
}
