#include "host/validate/validate.h"

#include <fcntl.h>
#include <fnmatch.h>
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
#include <random>
#include <string>
#include <vector>

#include "host/bridge/wine_bridge.h"
#include "host/hosting/module_loader.h"
#include "host/hosting/operation_record.h"
#include "host/system/exit_status.h"
#include "host/system/interruption.h"
#include "host/system/json.h"
#include "host/system/pending_file.h"
#include "host/system/printable_text.h"
#include "host/system/standard_streams.h"
#include "host/system/subprocess.h"
#include "host/validate/binary_tables.h"
#include "host/validate/checks.h"
#include "host/validate/reports.h"
#include "host/validate/tracked_tables.h"

namespace {

bool endsWith(const std::string& text, const std::string& end) {
  return text.size() >= end.size() &&
         text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// A group runs when the pattern could match it or one of its checks, as
// far as the pattern's literal start tells.
bool groupSelected(const std::string& only, const std::string& group) {
  const std::string literal = only.substr(0, only.find_first_of("*?[\\"));
  if (literal.size() <= group.size())
    return group.compare(0, literal.size(), literal) == 0;
  return literal.compare(0, group.size() + 1, group + ".") == 0;
}

bool checkSelected(const std::string& only, const std::string& check) {
  if (only.empty()) return true;
  const std::string group = check.substr(0, check.find('.'));
  return fnmatch(only.c_str(), check.c_str(), 0) == 0 ||
         fnmatch(only.c_str(), group.c_str(), 0) == 0;
}

// ---- the channel from a group's process
//
// A message is one line: the group's token, a checksum of the rest, the
// kind and what it carries. The token is drawn afresh for every group
// before its process starts, so bytes that a module writes into the channel
// cannot pass for a message; anything else on the channel, or a line cut
// short, makes the group a crash.
//   TOKEN CHECKSUM start CHECK          the check that runs next
//   TOKEN CHECKSUM pass|fail|skip CHECK DETAIL
//   TOKEN CHECKSUM thrown WHAT          an exception nothing caught
//   TOKEN CHECKSUM end                  the group ran to its end

constexpr std::size_t channelLimit = std::size_t(16) << 20;
constexpr std::size_t keptOutputBytes = 4096;
// A group's process that holds more memory than this is ended: a module
// that takes all it can would otherwise take the machine.
constexpr long memoryLimitMegabytes = 2048;
// What the group's process notes as its operation when its channel fails
// under it (the module closed it, say) just before it ends.
constexpr char channelLost[] = "(the channel)";

std::string checksumText(const std::string& text) {
  std::uint32_t hash = 2166136261u;  // FNV-1a
  for (unsigned char c : text) hash = (hash ^ c) * 16777619u;
  char digits[9];
  std::snprintf(digits, sizeof digits, "%08x", static_cast<unsigned>(hash));
  return digits;
}

std::string freshToken() {
  std::random_device source;
  std::string token;
  for (int i = 0; i < 4; ++i) {
    char digits[9];
    std::snprintf(digits, sizeof digits, "%08x", static_cast<unsigned>(source()));
    token += digits;
  }
  return token;
}

const char* resultWord(CheckResult result) {
  return result == CheckResult::pass   ? "pass"
         : result == CheckResult::fail ? "fail"
                                       : "skip";
}

// At most `most` bytes of what came, as a terminal may show them.
std::string shownBytes(const std::string& bytes, std::size_t most) {
  return terminalText(bytes.substr(0, most)) + (bytes.size() > most ? "..." : "");
}

// The check a group runs after `last` (empty: before its first) by its
// declared list; empty when the list does not say.
std::string nextDeclared(const CheckGroup& group, const std::string& last) {
  const std::string prefix = std::string(group.name) + ".";
  if (group.checks.empty()) return "";
  if (last.empty()) return prefix + group.checks.front();
  for (std::size_t i = 0; i + 1 < group.checks.size(); ++i)
    if (prefix + group.checks[i] == last) return prefix + group.checks[i + 1];
  return "";
}

// In the group's process: every message as it comes, and the check it is
// in written to the shared record.
class ChannelSink : public CheckSink {
 public:
  ChannelSink(const CheckGroup& group, int descriptor, const std::string& token,
              OperationRecord* operations)
      : group(group), descriptor(descriptor), token(token), operations(operations) {}

  void record(const std::string& name, CheckResult result,
              const std::string& detail) override {
    std::string text = name + " ";
    for (char c : detail) text += (c == '\n' || c == '\r') ? ' ' : c;
    send(resultWord(result), text);
    started(nextDeclared(group, name));
  }
  void started(const std::string& check) {
    enterCheck(operations, check.c_str());
    if (!check.empty()) send("start", check);
  }
  void ended() { send("end", ""); }
  void thrown(const std::string& what) { send("thrown", what); }

 private:
  void send(const char* kind, const std::string& text) {
    const std::string body = text.empty() ? std::string(kind) : kind + (" " + text);
    const std::string line = token + " " + checksumText(body) + " " + body + "\n";
    if (!writeFully(descriptor, line.data(), line.size())) {
      enterOperation(operations, channelLost);
      _exit(3);
    }
  }

  const CheckGroup& group;
  int descriptor;
  std::string token;
  OperationRecord* operations;
};

struct GroupChannels {
  int messages;
  int standardOutput;
  int standardError;
};

// Makes the group's process its own session, with nothing of the
// validator's but the channel, and no way to outlive the validator.
void isolateGroupProcess(const GroupChannels& channels) {
  setsid();
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  // The module's crash is to end this process as it would end a host.
  for (int signal = 1; signal < NSIG; ++signal) std::signal(signal, SIG_DFL);
  const int nothing = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (nothing < 0 || dup2(nothing, STDIN_FILENO) < 0 ||
      dup2(channels.standardOutput, STDOUT_FILENO) < 0 ||
      dup2(channels.standardError, STDERR_FILENO) < 0 ||
      dup3(channels.messages, 3, O_CLOEXEC) < 0)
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
                                  const GroupChannels& channels, const std::string& token,
                                  OperationRecord* record) {
  isolateGroupProcess(channels);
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
  sink.started(nextDeclared(group, ""));
  group.run(trackedFactory(module.factory, record), settings, sink);
  enterCheck(record, "");
  sink.ended();
  _exit(0);
}

std::string signalName(int signal) {
  const char* description = strsignal(signal);
  return "signal " + std::to_string(signal) + " (" + (description ? description : "?") +
         ")";
}

// A group's verdicts, from its process or the Windows helper alike: the
// selected ones kept as they come, then the group's completion and every
// declared check that never reported.
class GroupVerdicts : public CheckSink {
 public:
  GroupVerdicts(const CheckGroup& group, const ValidateOptions& options,
                std::vector<Verdict>& verdicts)
      : group(group), options(options), verdicts(verdicts) {}

  void record(const std::string& name, CheckResult result,
              const std::string& detail) override {
    reported.push_back(name);
    if (name.compare(0, std::strlen(group.name) + 1, std::string(group.name) + ".") == 0)
      lastReported = name;
    if (checkSelected(options.only, name)) verdicts.push_back({name, result, detail});
  }
  void started(const std::string& check) { lastStarted = check; }

  // The group ran to its end and said so.
  void completed() {
    owedChecks("never reported, though the group reported that it ran to its end");
    if (checkSelected(options.only, completion()))
      verdicts.push_back({completion(), CheckResult::pass, ""});
  }
  // It did not: `ending` says how it ended, `operation` and `check` where
  // it was (empty: not known).
  void ended(const std::string& ending, const std::string& operation, std::string check) {
    if (check.empty()) check = lastStarted;
    if (check == lastReported) check.clear();
    std::string where;
    if (!operation.empty()) where += " during " + operation;
    if (!check.empty()) where += (where.empty() ? " in " : ", in ") + check;
    where += where.empty() ? " " : ", ";
    where += lastReported.empty() ? "before its first check" : "after " + lastReported;
    owedChecks("never reported: " + ending + where);
    verdicts.push_back({completion(), CheckResult::fail, ending + where});
  }

 private:
  std::string completion() const { return std::string(group.name) + ".completes"; }
  void owedChecks(const std::string& why) {
    for (const std::string& check : group.checks) {
      const std::string name = std::string(group.name) + "." + check;
      if (!checkSelected(options.only, name) ||
          std::find(reported.begin(), reported.end(), name) != reported.end())
        continue;
      verdicts.push_back({name, CheckResult::fail, why});
    }
  }

  const CheckGroup& group;
  const ValidateOptions& options;
  std::vector<Verdict>& verdicts;
  std::vector<std::string> reported;
  std::string lastReported;
  std::string lastStarted;
};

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

// The group's messages as the parent reads them; anything that is not one
// is kept, shown, as the channel's fault.
struct ChannelReading {
  std::vector<std::pair<std::string, std::string>> messages;  // kind, the rest
  std::string fault;
};

ChannelReading readChannel(const std::string& received, const std::string& token,
                           bool overflowed) {
  ChannelReading reading;
  const std::size_t headSize = token.size() + 1 + 8 + 1;
  std::size_t start = 0;
  while (start < received.size()) {
    const std::size_t end = received.find('\n', start);
    if (end == std::string::npos) {
      if (reading.fault.empty())
        reading.fault =
            "a message cut short: \"" + shownBytes(received.substr(start), 60) + "\"";
      break;
    }
    const std::string line = received.substr(start, end - start);
    start = end + 1;
    if (line.size() <= headSize || line.compare(0, token.size(), token) != 0 ||
        line[token.size()] != ' ' || line[headSize - 1] != ' ' ||
        line.compare(token.size() + 1, 8, checksumText(line.substr(headSize))) != 0) {
      // The messages after it still count: the fault is the group's anyway.
      if (reading.fault.empty())
        reading.fault = "bytes that are not the validator's messages: \"" +
                        shownBytes(line, 60) + "\"";
      continue;
    }
    const std::string body = line.substr(headSize);
    const std::size_t space = body.find(' ');
    reading.messages.emplace_back(
        body.substr(0, space), space == std::string::npos ? "" : body.substr(space + 1));
  }
  if (reading.fault.empty() && overflowed)
    reading.fault = "more than " + std::to_string(channelLimit >> 20) + " MB";
  return reading;
}

// Runs one group in a process of its own and adds its verdicts and what
// it wrote; a crash, a hang, an early exit or a garbled channel is a
// failed check named after the group.
void runGroup(const CheckGroup& group, const ValidateOptions& options,
              std::vector<Verdict>& verdicts, std::vector<GroupOutput>& outputs) {
  int messages[2], standardOutput[2], standardError[2];
  OperationRecord* record = makeSharedOperationRecord();
  if (record == nullptr || pipe2(messages, O_CLOEXEC) != 0) {
    freeOperationRecord(record);
    verdicts.push_back({std::string(group.name) + ".isolation", CheckResult::fail,
                        std::string("cannot make a pipe: ") + std::strerror(errno)});
    return;
  }
  if (pipe2(standardOutput, O_CLOEXEC) != 0) {
    standardOutput[0] = standardOutput[1] = -1;
  }
  if (pipe2(standardError, O_CLOEXEC) != 0) {
    standardError[0] = standardError[1] = -1;
  }
  if (standardOutput[0] < 0 || standardError[0] < 0) {
    for (int descriptor : {messages[0], messages[1], standardOutput[0], standardOutput[1],
                           standardError[0], standardError[1]})
      if (descriptor >= 0) close(descriptor);
    freeOperationRecord(record);
    verdicts.push_back({std::string(group.name) + ".isolation", CheckResult::fail,
                        std::string("cannot make a pipe: ") + std::strerror(errno)});
    return;
  }
  const std::string token = freshToken();
  const std::vector<pid_t> childrenBefore = childrenOf(getpid());
  std::fflush(nullptr);
  const pid_t child = fork();
  if (child == 0)
    runGroupInChild(group, options,
                    GroupChannels{messages[1], standardOutput[1], standardError[1]},
                    token, record);
  for (int descriptor : {messages[1], standardOutput[1], standardError[1]})
    close(descriptor);
  if (child < 0) {
    for (int descriptor : {messages[0], standardOutput[0], standardError[0]})
      close(descriptor);
    freeOperationRecord(record);
    verdicts.push_back({std::string(group.name) + ".isolation", CheckResult::fail,
                        std::string("cannot start a process: ") + std::strerror(errno)});
    return;
  }
  rememberChild(child);
  const int limit = groupTimeLimit(group, options);
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(limit);
  PipeReader channel(messages[0], channelLimit);
  PipeReader output(standardOutput[0], keptOutputBytes);
  PipeReader errors(standardError[0], keptOutputBytes);
  bool timedOut = false, tooBig = false, exited = false;
  int stoppedBy = 0, status = 0;
  // The child is forgotten once it has ended and before it is reaped, so
  // that an ending signal never kills another process given its number.
  const auto reap = [&] {
    forgetChild(child);
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
  };
  while (endingSignal() == 0) {
    siginfo_t seen{};
    if (waitid(P_PID, id_t(child), &seen, WEXITED | WSTOPPED | WNOHANG | WNOWAIT) == 0 &&
        seen.si_pid == child) {
      if (seen.si_code == CLD_STOPPED) {
        stoppedBy = seen.si_status;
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
      timedOut = true;
      break;
    }
    if (residentMegabytes(child) > memoryLimitMegabytes) {
      tooBig = true;
      break;
    }
    pollfd wanted[3] = {{channel.descriptor, POLLIN, 0},
                        {output.descriptor, POLLIN, 0},
                        {errors.descriptor, POLLIN, 0}};
    // Short waits: the process's end is seen by waitpid, not by the pipes,
    // which what it started may hold open.
    if (poll(wanted, 3, int(std::min<long long>(left, 20))) <= 0) continue;
    PipeReader* readers[3] = {&channel, &output, &errors};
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
  endEverythingStarted(child, childrenBefore);
  for (PipeReader* reader : {&channel, &output, &errors}) reader->drain();
  const std::string operation = lastOperation(record);
  const std::string check = lastCheck(record);
  freeOperationRecord(record);
  if (!output.kept.empty() || !errors.kept.empty())
    outputs.push_back({group.name, output.kept, errors.kept});
  if (endingSignal() != 0) return;

  GroupVerdicts sink(group, options, verdicts);
  const ChannelReading reading = readChannel(channel.kept, token, channel.overflowed);
  bool completed = false;
  std::string thrown;  // what an exception that ended the group said
  for (const auto& [kind, rest] : reading.messages) {
    const std::size_t space = rest.find(' ');
    const std::string name = rest.substr(0, space);
    const std::string detail = space == std::string::npos ? "" : rest.substr(space + 1);
    if (kind == "start") sink.started(name);
    if (kind == "end") completed = true;
    if (kind == "thrown") thrown = rest;
    if (kind == "pass" || kind == "fail" || kind == "skip")
      sink.record(name,
                  kind == "pass"   ? CheckResult::pass
                  : kind == "fail" ? CheckResult::fail
                                   : CheckResult::skip,
                  detail);
  }
  const std::string stopped =
      stoppedBy != 0 ? " (its process had been stopped by " + signalName(stoppedBy) + ")"
                     : "";
  if (operation == channelLost)
    sink.ended("the group's channel was closed or broken under it, and the group ended",
               "", check);
  else if (timedOut)
    sink.ended("the group did not finish within " + secondsText(limit) + stopped +
                   " and was killed",
               operation, check);
  else if (tooBig)
    sink.ended("the group's process held more than " +
                   std::to_string(memoryLimitMegabytes) + " MB and was killed",
               operation, check);
  else if (!completed && WIFSIGNALED(status))
    sink.ended(
        "the group crashed with " + signalName(WTERMSIG(status)) +
            (thrown.empty() ? "" : ": the module threw an exception (" + thrown + ")"),
        operation, check);
  else if (!completed)
    sink.ended("the module ended the process (exit status " +
                   std::to_string(WEXITSTATUS(status)) + ")",
               operation, check);
  else if (!reading.fault.empty())
    sink.ended("the group's channel carried " + reading.fault, operation, check);
  else if (WIFSIGNALED(status))
    sink.ended(
        "the group reported its end, then crashed with " + signalName(WTERMSIG(status)),
        operation, check);
  else if (WEXITSTATUS(status) != 0)
    sink.ended("the group reported its end, then ended with status " +
                   std::to_string(WEXITSTATUS(status)),
               operation, check);
  else
    sink.completed();
}

// Runs one group of a DLL's checks in a Windows helper of its own; what
// the helper wrote (the DLL's output among it) goes to `outputs`.
void runGroupInHelper(const CheckGroup& group, const ValidateOptions& options,
                      std::vector<Verdict>& verdicts, std::vector<GroupOutput>& outputs) {
  GroupVerdicts sink(group, options, verdicts);
  bridge::GroupRequest request;
  request.group = group.name;
  request.strictness = options.strictness;
  request.seed = options.seed;
  request.durationMilliseconds = options.durationMilliseconds;
  std::string ending, helperOutput;
  const auto receive = [&sink](const std::string& check, std::uint32_t result,
                               const std::string& detail) {
    sink.record(check,
                result == bridge::verdictPass   ? CheckResult::pass
                : result == bridge::verdictFail ? CheckResult::fail
                                                : CheckResult::skip,
                detail);
  };
  const bool ranToEnd =
      runWindowsCheckGroup(options.module, options.bridge, request,
                           groupTimeLimit(group, options), receive, ending, helperOutput);
  if (!helperOutput.empty()) outputs.push_back({group.name, "", helperOutput});
  if (!ranToEnd && ending.empty()) return;  // interrupted
  if (ending.empty())
    sink.completed();
  else
    sink.ended("the group " + ending, "", "");
}

// As linkhost writes its other outputs: a file replaced only when complete.
bool writeReportFile(const std::string& path, const std::string& text,
                     std::string& error) {
  PendingFile file;
  if (!file.create(path, error)) return false;
  if (!writeFully(file.descriptor(), text.data(), text.size())) {
    error = "cannot write " + path + ": " + std::strerror(errno);
    return false;
  }
  return file.commit(error);
}

}  // namespace

int runValidation(const ValidateOptions& options) {
  std::string error;
  const bool windowsModule =
      endsWith(options.module, ".dll") || endsWith(options.module, ".DLL");
  // Before anything opens, reads or loads it: a FIFO would block the
  // opening, a device give bytes for ever.
  const ModuleFileKindAndReason moduleFile = classifyModuleFile(options.module);
  if (moduleFile.kind != ModuleFileKind::elf && moduleFile.kind != ModuleFileKind::pe) {
    std::fprintf(stderr, "linkhost: %s\n", moduleFile.reason.c_str());
    return exitUsage;
  }

  bool runsModule = false;
  for (const CheckGroup& group : checkGroups())
    runsModule =
        runsModule || (group.loadsModule && groupSelected(options.only, group.name) &&
                       options.strictness >= group.fromStrictness);
  if (windowsModule && runsModule &&
      !canHostWindowsModule(options.module, options.bridge, error)) {
    std::fprintf(stderr, "linkhost: %s\n", error.c_str());
    return exitUsage;
  }
  // What a group's process leaves behind becomes the validator's child, to
  // be ended with the group.
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  std::vector<Verdict> verdicts;
  std::vector<GroupOutput> outputs;
  for (const CheckGroup& group : checkGroups()) {
    if (endingSignal() != 0) break;
    if (!groupSelected(options.only, group.name)) continue;
    if (options.strictness < group.fromStrictness) {
      if (checkSelected(options.only, std::string(group.name) + ".completes"))
        verdicts.push_back(
            {std::string(group.name) + ".completes", CheckResult::skip,
             "runs from strictness " + std::to_string(group.fromStrictness)});
      continue;
    }
    if (windowsModule && group.loadsModule)
      runGroupInHelper(group, options, verdicts, outputs);
    else
      runGroup(group, options, verdicts, outputs);
  }
  if (endingSignal() != 0) return exitStatusForSignal(endingSignal());
  if (verdicts.empty()) {
    std::fprintf(stderr, "linkhost: no check matches --only %s\n", options.only.c_str());
    return exitUsage;
  }

  ValidationReport report;
  report.module = options.module;
  report.strictness = options.strictness;
  report.seed = options.seed;
  report.verdicts = verdicts;
  report.outputs = outputs;
  const bool jsonToStandardOutput = options.json == "-";
  const bool colour =
      colourWanted(options.colour, jsonToStandardOutput ? STDERR_FILENO : STDOUT_FILENO);
  // Every write is checked: a report that did not get out is no success.
  // A reader that went away ends the run as SIGPIPE would.
  const int textWritten =
      writeReport(jsonToStandardOutput ? STDERR_FILENO : STDOUT_FILENO,
                  textReport(report, colour), "");
  if (textWritten > exitUsage) return textWritten;
  bool written = textWritten == 0;
  if (jsonToStandardOutput) {
    const int jsonWritten = writeReport(STDOUT_FILENO, jsonReport(report), "");
    if (jsonWritten > exitUsage) return jsonWritten;
    written = written && jsonWritten == 0;
  } else if (!options.json.empty() &&
             !writeReportFile(options.json, jsonReport(report), error)) {
    std::fprintf(stderr, "linkhost: %s\n", error.c_str());
    written = false;
  }
  if (!options.junit.empty() &&
      !writeReportFile(options.junit, junitReport(report), error)) {
    std::fprintf(stderr, "linkhost: %s\n", error.c_str());
    written = false;
  }
  return countOf(verdicts).failed == 0 && written ? exitOk : exitFailed;
}
