#include "host/validate/group_process.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>

#include "host/bridge/wine_bridge.h"
#include "host/hosting/module_loader.h"
#include "host/hosting/operation_record.h"
#include "host/system/interruption.h"
#include "host/system/subprocess.h"
#include "host/validate/group_channel.h"
#include "host/validate/group_verdicts.h"
#include "host/validate/tracked_tables.h"

namespace {

// What the validator keeps of a group's standard output and error each.
constexpr std::size_t keptOutputBytes = 4096;
// A group's process that holds more memory than this is ended: a module
// that takes all it can would otherwise take the machine.
constexpr long memoryLimitMegabytes = 2048;

// The three pipes from the group's process: [0] the validator's end, [1]
// the group's.
struct GroupPipes {
  int messages[2] = {-1, -1};
  int standardOutput[2] = {-1, -1};
  int standardError[2] = {-1, -1};
};

// False, with errno saying why, when not all of them could be made; then
// none of them is open.
bool openGroupPipes(GroupPipes& pipes) {
  if (pipe2(pipes.messages, O_CLOEXEC) != 0) return false;
  if (pipe2(pipes.standardOutput, O_CLOEXEC) != 0) {
    pipes.standardOutput[0] = pipes.standardOutput[1] = -1;
  }
  if (pipe2(pipes.standardError, O_CLOEXEC) != 0) {
    pipes.standardError[0] = pipes.standardError[1] = -1;
  }
  if (pipes.standardOutput[0] >= 0 && pipes.standardError[0] >= 0) return true;
  for (int descriptor :
       {pipes.messages[0], pipes.messages[1], pipes.standardOutput[0],
        pipes.standardOutput[1], pipes.standardError[0], pipes.standardError[1]})
    if (descriptor >= 0) close(descriptor);
  return false;
}

// Makes the group's process its own session, with nothing of the
// validator's but the channel, and no way to outlive the validator.
void isolateGroupProcess(const GroupPipes& pipes) {
  setsid();
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  // The module's crash is to end this process as it would end a host.
  for (int signal = 1; signal < NSIG; ++signal) std::signal(signal, SIG_DFL);
  const int nothing = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (nothing < 0 || dup2(nothing, STDIN_FILENO) < 0 ||
      dup2(pipes.standardOutput[1], STDOUT_FILENO) < 0 ||
      dup2(pipes.standardError[1], STDERR_FILENO) < 0 ||
      dup3(pipes.messages[1], 3, O_CLOEXEC) < 0)
    _exit(3);
  close_range(4, ~0U, 0);
  const rlimit noCore{0, 0};
  setrlimit(RLIMIT_CORE, &noCore);
}

ChannelSink* terminatingSink = nullptr;

// An exception that nothing caught, which in a group is one that a module
// threw across the interface: said on the channel before the process ends
// as the C++ runtime ends it.
[[noreturn]] void sayWhatWasThrown() {
  std::string what = "not a std::exception";
  try {
    if (std::exception_ptr thrown = std::current_exception())
      std::rethrow_exception(thrown);
    what = "none";
  } catch (const std::exception& exception) {
    what = std::string("\"") + exception.what() + "\"";
  } catch (...) {
  }
  if (terminatingSink != nullptr) terminatingSink->thrown(what);
  std::abort();
}

[[noreturn]] void runGroupInChild(const CheckGroup& group, const ValidateOptions& options,
                                  const GroupPipes& pipes, const std::string& token,
                                  OperationRecord* record) {
  isolateGroupProcess(pipes);
  ChannelSink sink(group, 3, token, record);
  terminatingSink = &sink;
  std::set_terminate(&sayWhatWasThrown);
  LoadedModule module;
  std::string error;
  if (group.loadsModule) {
    enterOperation(record, "loading the module");
    if (!loadModule(options.module, module, error)) {
      sink.record(std::string(group.name) + ".load", CheckResult::fail, error);
      sink.ended();
      _exit(0);
    }
    enterOperation(record, "");
  }
  CheckSettings settings;
  settings.strictness = options.strictness;
  settings.seed = options.seed;
  settings.durationMilliseconds = options.durationMilliseconds;
  settings.modulePath = options.module;
  sink.begin();
  group.run(trackedFactory(module.factory, record), settings, sink);
  enterCheck(record, "");
  sink.ended();
  _exit(0);
}

// A group that runs for a set time may take that time on top of --timeout.
int groupTimeLimit(const CheckGroup& group, const ValidateOptions& options) {
  return options.timeoutMilliseconds +
         (group.runsForDuration ? options.durationMilliseconds : 0);
}

// Kills and reaps everything the group's process started: its process
// group and session, and whatever became the validator's child since the
// group began (the validator is the subreaper of what the group leaves).
void endEverythingStarted(pid_t leader, const std::vector<pid_t>& childrenBefore) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (;;) {
    kill(-leader, SIGKILL);
    bool left = false;
    for (const ProcessEntry& process : allProcesses()) {
      const bool ours = process.parent == getpid() &&
                        std::find(childrenBefore.begin(), childrenBefore.end(),
                                  process.pid) == childrenBefore.end();
      if (process.pid == getpid() ||
          (!ours && process.group != leader && process.session != leader))
        continue;
      if (process.state == 'Z' && !ours) continue;  // its parent reaps it
      left = true;
      kill(process.pid, SIGKILL);
      if (ours) waitpid(process.pid, nullptr, WNOHANG);
    }
    if (!left || std::chrono::steady_clock::now() > deadline) return;
    usleep(2000);
  }
}

long residentMegabytes(pid_t process) {
  const int file =
      open(("/proc/" + std::to_string(process) + "/statm").c_str(), O_RDONLY | O_CLOEXEC);
  if (file < 0) return 0;
  char text[256];
  const ssize_t got = read(file, text, sizeof text - 1);
  close(file);
  if (got <= 0) return 0;
  text[got] = '\0';
  long size = 0, resident = 0;
  if (std::sscanf(text, "%ld %ld", &size, &resident) != 2) return 0;
  return resident * (sysconf(_SC_PAGESIZE) / 1024) / 1024;
}

// What a group's process wrote to a pipe: the first bytes kept, the rest
// read and dropped, so that the writer never blocks on us.
struct PipeReader {
  PipeReader(int descriptor, std::size_t limit) : descriptor(descriptor), limit(limit) {}
  int descriptor;
  std::size_t limit;
  std::string kept;
  bool overflowed = false;

  // False at the end of the stream, or when nothing is waiting.
  bool readSome() {
    if (descriptor < 0) return false;
    char buffer[65536];
    const ssize_t got = read(descriptor, buffer, sizeof buffer);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) return false;
    if (got <= 0) {
      close(descriptor);
      descriptor = -1;
      return false;
    }
    const std::size_t room = limit - std::min(limit, kept.size());
    kept.append(buffer, std::min(room, std::size_t(got)));
    overflowed = overflowed || std::size_t(got) > room;
    return true;
  }
  void drain() {
    if (descriptor < 0) return;
    fcntl(descriptor, F_SETFL, O_NONBLOCK);
    while (readSome()) {
    }
    if (descriptor >= 0) close(descriptor);
    descriptor = -1;
  }
};

// How the group's process ended, as the validator saw it.
struct ProcessEnding {
  bool timedOut = false;
  bool tooBig = false;  // it held more than memoryLimitMegabytes
  int stoppedBy = 0;    // the signal that last stopped it; 0: none
  int status = 0;       // as waitpid gave it
};

// Reads the pipes as they fill until the child ends, outlasts
// `limitMilliseconds`, holds too much memory or an ending signal comes; the
// child is killed unless it ended, and reaped either way.
ProcessEnding watchGroupProcess(pid_t child, int limitMilliseconds,
                                PipeReader* const (&readers)[3]) {
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMilliseconds);
  ProcessEnding ending;
  bool exited = false;
  // The child is forgotten once it has ended and before it is reaped, so
  // that an ending signal never kills another process given its number.
  const auto reap = [&] {
    forgetChild(child);
    while (waitpid(child, &ending.status, 0) < 0 && errno == EINTR) {
    }
  };
  while (endingSignal() == 0) {
    siginfo_t seen{};
    if (waitid(P_PID, id_t(child), &seen, WEXITED | WSTOPPED | WNOHANG | WNOWAIT) == 0 &&
        seen.si_pid == child) {
      if (seen.si_code == CLD_STOPPED) {
        ending.stoppedBy = seen.si_status;
      } else {
        reap();
        exited = true;
        break;
      }
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    if (left <= 0) {
      ending.timedOut = true;
      break;
    }
    if (residentMegabytes(child) > memoryLimitMegabytes) {
      ending.tooBig = true;
      break;
    }
    pollfd wanted[3] = {{readers[0]->descriptor, POLLIN, 0},
                        {readers[1]->descriptor, POLLIN, 0},
                        {readers[2]->descriptor, POLLIN, 0}};
    // Short waits: the process's end is seen by waitpid, not by the pipes,
    // which what it started may hold open.
    if (poll(wanted, 3, int(std::min<long long>(left, 20))) <= 0) continue;
    for (int i = 0; i < 3; ++i)
      if (wanted[i].revents != 0) readers[i]->readSome();
  }
  if (!exited) {
    kill(-child, SIGKILL);
    kill(child, SIGKILL);
    siginfo_t ended{};
    while (waitid(P_PID, id_t(child), &ended, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
    }
    reap();
  }
  return ending;
}

// Ends the group's verdicts: GROUP.completes passes only when the group
// reported its end, ended well, and its channel carried messages alone. A
// process that ended before its group's end, or after it by a signal or a
// status other than 0, crashed; one that outlasted its limit timed out;
// one ended for its memory, or one that garbled its channel, failed.
// `operation` and `check` are where the shared record says it was.
void judgeEnding(GroupVerdicts& sink, const ProcessEnding& process,
                 const ChannelReading& reading, const ReportedEnd& reported,
                 int limitMilliseconds, const std::string& operation,
                 const std::string& check) {
  const int status = process.status;
  const std::string stopped =
      process.stoppedBy != 0
          ? " (its process had been stopped by " + signalName(process.stoppedBy) + ")"
          : "";
  const std::string exitStatus =
      WIFEXITED(status) ? "exit status " + std::to_string(WEXITSTATUS(status)) : "";
  if (operation == channelLostOperation)
    sink.ended(CheckResult::crashed,
               "crashed: the group's channel was closed or broken under it, and the "
               "group ended",
               "", check);
  else if (process.timedOut)
    sink.ended(
        CheckResult::timedOut,
        "timed out after " + secondsText(limitMilliseconds) + stopped + " and was killed",
        operation, check);
  else if (process.tooBig)
    sink.ended(CheckResult::fail,
               "the group's process held more than " +
                   std::to_string(memoryLimitMegabytes) + " MB and was killed",
               operation, check);
  else if (!reported.ranToEnd && WIFSIGNALED(status))
    sink.ended(CheckResult::crashed,
               "crashed with " + signalName(WTERMSIG(status)) +
                   (reported.thrown.empty()
                        ? ""
                        : ": the module threw an exception (" + reported.thrown + ")"),
               operation, check);
  else if (!reported.ranToEnd)
    sink.ended(CheckResult::crashed,
               "crashed: the module ended the process (" + exitStatus + ")", operation,
               check);
  else if (!reading.fault.empty())
    sink.ended(CheckResult::fail, "the group's channel carried " + reading.fault,
               operation, check);
  else if (WIFSIGNALED(status))
    sink.ended(CheckResult::crashed,
               "crashed with " + signalName(WTERMSIG(status)) +
                   " after the group reported its end",
               operation, check);
  else if (WEXITSTATUS(status) != 0)
    sink.ended(
        CheckResult::crashed,
        "crashed: the group reported its end, then its process ended with " + exitStatus,
        operation, check);
  else
    sink.completed();
}

}  // namespace

void runGroupInProcess(const CheckGroup& group, const ValidateOptions& options,
                       std::vector<Verdict>& verdicts,
                       std::vector<GroupOutput>& outputs) {
  GroupPipes pipes;
  OperationRecord* record = makeSharedOperationRecord();
  if (record == nullptr || !openGroupPipes(pipes)) {
    freeOperationRecord(record);
    verdicts.push_back({std::string(group.name) + ".isolation", CheckResult::fail,
                        std::string("cannot make a pipe: ") + std::strerror(errno)});
    return;
  }
  const std::string token = freshChannelToken();
  const std::vector<pid_t> childrenBefore = childrenOf(getpid());
  std::fflush(nullptr);
  const pid_t child = fork();
  if (child == 0) runGroupInChild(group, options, pipes, token, record);
  for (int descriptor :
       {pipes.messages[1], pipes.standardOutput[1], pipes.standardError[1]})
    close(descriptor);
  if (child < 0) {
    for (int descriptor :
         {pipes.messages[0], pipes.standardOutput[0], pipes.standardError[0]})
      close(descriptor);
    freeOperationRecord(record);
    verdicts.push_back({std::string(group.name) + ".isolation", CheckResult::fail,
                        std::string("cannot start a process: ") + std::strerror(errno)});
    return;
  }
  rememberChild(child);
  const int limit = groupTimeLimit(group, options);
  PipeReader channel(pipes.messages[0], channelLimit);
  PipeReader output(pipes.standardOutput[0], keptOutputBytes);
  PipeReader errors(pipes.standardError[0], keptOutputBytes);
  const ProcessEnding ending =
      watchGroupProcess(child, limit, {&channel, &output, &errors});
  endEverythingStarted(child, childrenBefore);
  for (PipeReader* reader : {&channel, &output, &errors}) reader->drain();
  const std::string operation = lastOperation(record);
  const std::string check = lastCheck(record);
  freeOperationRecord(record);
  if (!output.kept.empty() || !errors.kept.empty())
    outputs.push_back({group.name, output.kept, errors.kept});
  if (endingSignal() != 0) return;

  GroupVerdicts sink(group, options.only, verdicts);
  const ChannelReading reading = readChannel(channel.kept, token, channel.overflowed);
  const ReportedEnd reported = passOnMessages(reading, sink);
  judgeEnding(sink, ending, reading, reported, limit, operation, check);
}

void runGroupInHelper(const CheckGroup& group, const ValidateOptions& options,
                      std::vector<Verdict>& verdicts, std::vector<GroupOutput>& outputs) {
  GroupVerdicts sink(group, options.only, verdicts);
  bridge::GroupRequest request;
  request.group = group.name;
  request.strictness = options.strictness;
  request.seed = options.seed;
  request.durationMilliseconds = options.durationMilliseconds;
  std::string ending, helperOutput;
  const auto receive = [&sink](const std::string& check, std::uint32_t result,
                               const std::string& detail,
                               const bridge::NamedNumbers& measured) {
    sink.record(check,
                result == bridge::verdictPass   ? CheckResult::pass
                : result == bridge::verdictFail ? CheckResult::fail
                                                : CheckResult::skip,
                detail, measured);
  };
  const bool ranToEnd =
      runWindowsCheckGroup(options.module, options.bridge, request,
                           groupTimeLimit(group, options), receive, ending, helperOutput);
  if (!helperOutput.empty()) outputs.push_back({group.name, "", helperOutput});
  if (!ranToEnd && ending.empty()) return;  // interrupted
  if (ending.empty())
    sink.completed();
  else
    sink.ended(
        ending.rfind("timed out", 0) == 0 ? CheckResult::timedOut : CheckResult::crashed,
        ending, "", "");
}
