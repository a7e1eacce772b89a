#include "host/validate/group_process_win32.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>

#include "host/bridge/bridge_service.h"
#include "host/bridge/helper_process_win32.h"
#include "host/hosting/module_loader.h"
#include "host/hosting/windows_text.h"
#include "host/system/interruption.h"
#include "host/system/subprocess.h"
#include "host/validate/group_service_win32.h"
#include "host/validate/group_verdicts.h"

namespace {

// What linkhost.exe keeps of what a group's process wrote.
constexpr std::size_t keptOutputBytes = 4096;
// How long a group's process that sent its last reply has to exit.
constexpr DWORD exitGraceMilliseconds = 5000;

using Clock = std::chrono::steady_clock;

void closeHandle(HANDLE& handle) {
  if (handle != nullptr && handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
  handle = nullptr;
}

// A pipe whose one end a child inherits.
struct Pipe {
  HANDLE read = nullptr;
  HANDLE write = nullptr;
  // `childReads`: the child inherits the read end, else the write end.
  bool open(bool childReads) {
    SECURITY_ATTRIBUTES inherited{sizeof inherited, nullptr, TRUE};
    if (!CreatePipe(&read, &write, &inherited, 0)) return false;
    return SetHandleInformation(childReads ? write : read, HANDLE_FLAG_INHERIT, 0) != 0;
  }
  ~Pipe() {
    closeHandle(read);
    closeHandle(write);
  }
};

// The replies of the group's process as they come, read on a thread of
// their own: the group's clock starts at the first, and a pipe's end
// without the last is the process's end (or its garbling).
struct Replies {
  std::mutex lock;
  bool loaded = false;  // the first reply came
  Clock::time_point loadedAt;
  std::string loadFailure;  // the first reply said the DLL did not load
  bool finished = false;    // the last reply came
  bool garbled = false;     // a reply that is none
  bool over = false;        // nothing more will come
  std::vector<Verdict> verdicts;

  void readFrom(HANDLE pipe) {
    bridge::HandleStream stream(pipe, nullptr, "the group's process");
    std::uint32_t status = 0;
    std::vector<unsigned char> payload;
    bool first = true;
    while (bridge::readReply(stream, status, payload)) {
      std::lock_guard<std::mutex> held(lock);
      if (first) {
        first = false;
        loaded = true;
        loadedAt = Clock::now();
        if (status == bridge::statusOk) continue;
        loadFailure = std::string(payload.begin(), payload.end());
        if (loadFailure.empty()) loadFailure = "the module could not be loaded";
        break;
      }
      std::uint32_t result = 0;
      std::string name, detail;
      bridge::NamedNumbers measured;
      if (status == bridge::statusVerdict &&
          bridge::decodeVerdict(payload, result, name, detail, measured)) {
        verdicts.push_back({name,
                            result == bridge::verdictPass   ? CheckResult::pass
                            : result == bridge::verdictFail ? CheckResult::fail
                                                            : CheckResult::skip,
                            detail, measured});
        continue;
      }
      if (status == bridge::statusOk) {
        finished = true;
      } else {
        garbled = true;
      }
      break;
    }
    // Every byte of a reply came, but it was none: the stream says so.
    std::lock_guard<std::mutex> held(lock);
    garbled = garbled || (!finished && loadFailure.empty() && stream.lastError == 0);
    over = true;
  }
};

// The first bytes of what the process writes to standard error, the rest
// read and dropped, so that it never blocks on us.
void keepOutput(HANDLE pipe, std::string& kept) {
  char buffer[4096];
  DWORD got = 0;
  while (ReadFile(pipe, buffer, sizeof buffer, &got, nullptr) && got > 0)
    kept.append(buffer,
                std::min<std::size_t>(
                    got, keptOutputBytes - std::min(keptOutputBytes, kept.size())));
}

std::wstring thisProgram() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = GetModuleFileNameW(nullptr, path.data(), DWORD(path.size()));
    if (length < path.size()) {
      path.resize(length);
      return path;
    }
    path.resize(path.size() * 2);
  }
}

std::string windowsError(DWORD code) { return "Windows error " + std::to_string(code); }

// How a process that ended before its group's end ended, in the words the
// Linux side gives a DLL's: the crash or the ending its filter and hooks
// said on standard error, else the exception its exit status is, else the
// status itself.
std::string earlyEnding(bool exited, DWORD exitCode, const std::string& errors) {
  const std::string said = bridge::moduleEndingIn(errors);
  if (!said.empty()) return said;
  if (!exited) return "crashed: the group's process stopped answering and did not exit";
  if (exitCode >= 0xC0000000u) {
    char text[64];
    std::snprintf(text, sizeof text, "crashed with exception 0x%08lX",
                  static_cast<unsigned long>(exitCode));
    return text + bridge::exceptionMeaning(exitCode);
  }
  return "crashed: the group's process exited with status " + std::to_string(exitCode);
}

// A group's process in a job of its own, and the ends of its pipes.
class GroupProcess {
 public:
  ~GroupProcess() {
    if (job != nullptr) {
      forgetJob(job);
      TerminateJobObject(job, 1);
    }
    closeHandle(process);
    closeHandle(job);
  }

  bool start(const std::string& group, std::string& error) {
    job = CreateJobObjectW(nullptr, nullptr);
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags =
        JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | JOB_OBJECT_LIMIT_DIE_ON_UNHANDLED_EXCEPTION;
    if (job == nullptr || !SetInformationJobObject(job, JobObjectExtendedLimitInformation,
                                                   &limits, sizeof limits)) {
      error = "cannot make a job object: " + windowsError(GetLastError());
      return false;
    }
    if (!rememberJob(job)) {
      error = "cannot make a job object: too many at once";
      return false;
    }
    if (!input.open(true) || !output.open(false) || !errors.open(false)) {
      error = "cannot make a pipe: " + windowsError(GetLastError());
      return false;
    }
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = input.read;
    startup.hStdOutput = output.write;
    startup.hStdError = errors.write;
    std::wstring commandLine = L"\"" + thisProgram() + L"\" " +
                               wideFromUtf8(runGroupArgument) + L" " +
                               wideFromUtf8(group);
    PROCESS_INFORMATION started{};
    // Suspended until it is in the job, so that nothing it starts escapes
    // it; in a process group of its own, which Ctrl-C passes by: the
    // console's event is linkhost.exe's, which ends the jobs.
    if (!CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, TRUE,
                        CREATE_SUSPENDED | CREATE_NEW_PROCESS_GROUP | CREATE_NO_WINDOW,
                        nullptr, nullptr, &startup, &started)) {
      error = "cannot start a process: " + windowsError(GetLastError());
      return false;
    }
    process = started.hProcess;
    const bool inJob = AssignProcessToJobObject(job, process) != 0;
    DWORD why = GetLastError();
    const bool resumed = inJob && ResumeThread(started.hThread) != DWORD(-1);
    if (inJob && !resumed) why = GetLastError();
    CloseHandle(started.hThread);
    if (!resumed) {
      TerminateProcess(process, 1);
      error = std::string(inJob ? "cannot start the group's process: "
                                : "cannot put the group's process in its job: ") +
              windowsError(why);
      return false;
    }
    // Only the child holds its ends now: each pipe ends with it.
    closeHandle(input.read);
    closeHandle(output.write);
    closeHandle(errors.write);
    return true;
  }

  HANDLE job = nullptr;
  HANDLE process = nullptr;
  Pipe input, output, errors;
};

}  // namespace

void runGroupInJob(const CheckGroup& group, const ValidateOptions& options,
                   std::vector<Verdict>& verdicts, std::vector<GroupOutput>& outputs) {
  GroupProcess child;
  std::string error;
  if (!child.start(group.name, error)) {
    verdicts.push_back(
        {std::string(group.name) + ".isolation", CheckResult::fail, error});
    return;
  }
  Replies replies;
  std::string errorOutput;
  std::thread replyReader([&] { replies.readFrom(child.output.read); });
  std::thread errorReader([&] { keepOutput(child.errors.read, errorOutput); });
  bridge::GroupRequest request;
  request.group = group.name;
  request.strictness = options.strictness;
  request.seed = options.seed;
  request.durationMilliseconds = std::uint32_t(options.durationMilliseconds);
  bridge::HandleStream toChild(nullptr, child.input.write, "the group's process");
  // The module loads only once the request is read: a request that cannot
  // be sent is the validator's failure, not the module's.
  const bool sent = bridge::writeRequest(toChild, bridge::validateRequest, options.module,
                                         ChainSettings{}, request);
  const std::string unsent = sent ? "" : toChild.whyFailed(false);
  closeHandle(child.input.write);
  if (!sent) {
    TerminateJobObject(child.job, 1);
    replyReader.join();
    errorReader.join();
    verdicts.push_back({std::string(group.name) + ".isolation", CheckResult::fail,
                        "cannot send the group's process its request: " + unsent});
    return;
  }

  const int limit = options.timeoutMilliseconds +
                    (group.runsForDuration ? options.durationMilliseconds : 0);
  const auto started = Clock::now();
  bool exited = false, timedOut = false, loaded = false;
  for (;;) {
    if (endingSignal() != 0) break;
    exited = WaitForSingleObject(child.process, 10) == WAIT_OBJECT_0;
    std::lock_guard<std::mutex> held(replies.lock);
    loaded = replies.loaded;
    if (replies.over || exited) break;
    const auto from = loaded ? replies.loadedAt : started;
    if (Clock::now() - from > std::chrono::milliseconds(limit)) {
      timedOut = true;
      break;
    }
  }
  // Its last replies may still be in the pipe when the process has ended;
  // a process whose replies ended is given a moment to exit.
  if (!exited && !timedOut && endingSignal() == 0)
    exited = WaitForSingleObject(child.process, exitGraceMilliseconds) == WAIT_OBJECT_0;
  DWORD exitCode = 0;
  if (exited) GetExitCodeProcess(child.process, &exitCode);
  // Whatever the module left running ends with the group, and with it the
  // last holder of the pipes.
  TerminateJobObject(child.job, 1);
  replyReader.join();
  errorReader.join();
  const bool finished = replies.finished;
  loaded = replies.loaded;
  if (!errorOutput.empty()) outputs.push_back({group.name, "", errorOutput});
  if (endingSignal() != 0) return;

  GroupVerdicts sink(group, options.only, verdicts);
  if (!replies.loadFailure.empty()) {
    sink.record(std::string(group.name) + ".load", CheckResult::fail,
                replies.loadFailure);
    sink.completed();
    return;
  }
  for (const Verdict& verdict : replies.verdicts)
    sink.record(verdict.name, verdict.result, verdict.detail, verdict.measurements);
  const std::string whileLoading = loaded ? "" : " while loading the module";
  if (timedOut)
    sink.ended(CheckResult::timedOut,
               "timed out after " + secondsText(limit) + whileLoading, "", "");
  else if (replies.garbled)
    sink.ended(CheckResult::crashed,
               "crashed: the answers of the group's process are garbled", "", "");
  else if (!finished)
    sink.ended(CheckResult::crashed,
               earlyEnding(exited, exitCode, errorOutput) + whileLoading, "", "");
  else if (!exited || exitCode != 0)
    sink.ended(
        CheckResult::crashed,
        std::string("crashed: the group ended, but its process then ") +
            (exited ? "exited with status " + std::to_string(exitCode) : "did not exit"),
        "", "");
  else
    sink.completed();
}

int runGroupChild(const std::string& group) {
  const auto complain = [](const std::string& message) {
    const std::string line = "linkhost: " + message + "\n";
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_ERROR_HANDLE), line.data(), DWORD(line.size()), &written,
              nullptr);
  };
  bridge::reportCrashesAs("linkhost: ", bridge::exitModuleCrashed);
  _setmode(_fileno(stdin), _O_BINARY);
  const HANDLE protocolOutput = bridge::takeProtocolOutput();
  if (protocolOutput == nullptr) return bridge::exitNotByLinkhost;
  bridge::HandleStream stream(GetStdHandle(STD_INPUT_HANDLE), protocolOutput,
                              "linkhost.exe");
  std::uint32_t kind = 0;
  std::string modulePath;
  ChainSettings settings;
  bridge::GroupRequest request;
  bridge::RingRequest ring;
  std::uint32_t version = 0;
  const bridge::RequestRead read =
      bridge::readRequest(stream, kind, modulePath, settings, request, ring, version);
  // The group's process is this program started again: a request of
  // another version cannot come, and would be no request of this protocol.
  if (read != bridge::RequestRead::request || kind != bridge::validateRequest ||
      request.group != group) {
    complain("standard input does not ask for the group " + group);
    return bridge::exitProtocolError;
  }
  const CheckGroup* checks = nullptr;
  for (const CheckGroup& candidate : checkGroups())
    if (group == candidate.name) checks = &candidate;
  LoadedModule module;
  std::string error;
  if ((checks == nullptr || checks->loadsModule) &&
      !loadModule(modulePath, module, error)) {
    bridge::failRequest(stream, error);
    return bridge::exitRequestFailed;
  }
  return serveGroupRequest(module.factory, modulePath, request, stream, complain);
}
