/*
 * Starts children by posix_spawn or by a plain fork, moves bytes over their pipes under a
 * deadline, and reaps them with an account of how they ended. A ChildProcess owns the pid,
 * linkhost's pipe ends and the error file; its finish closes the pipes, waits, kills on timeout,
 * clears up what a forked copy left, and reaps last. Transfers poll in short slices so that an
 * ending signal is noticed soon. Processes are listed from /proc, and finish compares such a list
 * with the one startCopy took to find what linkhost has adopted since.
 */
#include "host/system/subprocess.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <initializer_list>

#include "host/system/interruption.h"

extern char** environ;

namespace {

// Resetting to -1 makes a second call harmless: finish after closeInput does not close a number
// that something else has been given since.
void closeDescriptor(int& descriptor) {
  if (descriptor >= 0) close(descriptor);
  descriptor = -1;
}

std::vector<std::string> childEnvironment(
    const std::vector<std::pair<std::string, std::string>>& overrides) {
  std::vector<std::string> result;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string variable = *entry;
    bool replaced = false;
    // The `=` is part of the comparison, so an override of `PATH` leaves `PATHEXT` alone.
    for (const auto& [name, value] : overrides)
      if (variable.compare(0, name.size() + 1, name + "=") == 0) replaced = true;
    if (!replaced) result.push_back(variable);
  }
  for (const auto& [name, value] : overrides) result.push_back(name + "=" + value);
  return result;
}

// The pointers reach into `strings`, which must outlive them unchanged; the null at the end is
// what ends an argument or environment list.
std::vector<char*> pointersTo(std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  for (std::string& text : strings) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

using Clock = std::chrono::steady_clock;

// Waits, if limited, until `deadline`, and looks at the ending signal this
// often: a signal that arrives just before a wait starts does not stretch it.
constexpr int signalCheckMilliseconds = 50;

// A moment fixed at construction, so that all the waits of one operation share a single limit. A
// negative limit never passes; a limit of 0 has passed at once.
struct Deadline {
  explicit Deadline(int limitMilliseconds)
      : limited(limitMilliseconds >= 0),
        end(Clock::now() + std::chrono::milliseconds(limited ? limitMilliseconds : 0)) {}
  bool passed() const { return limited && Clock::now() >= end; }
  // The next wait, in milliseconds: never past the deadline.
  int slice() const {
    if (!limited) return signalCheckMilliseconds;
    // Rounded up, so that 0.3 ms left becomes a wait of 1 ms and not a busy loop of zero waits.
    // With 200 ms left the slice is 50, and after the end it is 0.
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now()).count();
    return int(std::clamp<long long>(left, 0, signalCheckMilliseconds));
  }
  bool limited;
  Clock::time_point end;
};

// Waits until `descriptor` is ready for `events` (or hung up, or in error:
// the next read or write tells which).
Transfer waitUntilReady(int descriptor, short events, const Deadline& deadline) {
  for (;;) {
    if (endingSignal() != 0) return Transfer::interrupted;
    // Looked at before the poll, so a limit of 0 times out even when the descriptor is ready.
    if (deadline.passed()) return Transfer::timedOut;
    pollfd entry{descriptor, events, 0};
    const int ready = poll(&entry, 1, deadline.slice());
    if (ready > 0) return Transfer::complete;
    if (ready < 0 && errno != EINTR) return Transfer::failed;
  }
}

// A non-blocking descriptor can still refuse after poll called it ready; the caller then goes
// round and waits again under the same deadline.
bool shouldRetry(int error) {
  return error == EINTR || error == EAGAIN || error == EWOULDBLOCK;
}

void makeNonBlocking(int descriptor) {
  const int flags = fcntl(descriptor, F_GETFL);
  if (flags >= 0) fcntl(descriptor, F_SETFL, flags | O_NONBLOCK);
}

void sleepFor(int milliseconds) {
  const timespec interval{0, long(milliseconds) * 1000000L};
  nanosleep(&interval, nullptr);
}

}  // namespace

ChildProcess::~ChildProcess() {
  if (pid > 0) {
    kill();
    finish(noTimeLimit);
  }
  // Comes after finish, which still reads the child's last error line from this file.
  closeDescriptor(errorFile);
}

bool ChildProcess::start(const ProcessRequest& request, std::string& error) {
  int inputEnds[2] = {-1, -1};
  int outputEnds[2] = {-1, -1};
  errorFile = anonymousFile("linkhost");
  if (errorFile < 0 || (request.pipeInput && pipe2(inputEnds, O_CLOEXEC) != 0) ||
      (request.pipeOutput && pipe2(outputEnds, O_CLOEXEC) != 0)) {
    // The message is built before the closing loop, since close may overwrite errno.
    error =
        std::string("cannot start ") + request.arguments[0] + ": " + std::strerror(errno);
    // Ends that were never opened are still -1 and are passed over.
    for (int end : {inputEnds[0], inputEnds[1], outputEnds[0], outputEnds[1]})
      if (end >= 0) close(end);
    return false;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The duplicate made in the child has no close-on-exec flag and survives the exec, while the
  // pipe ends themselves, opened with O_CLOEXEC, vanish there.
  if (request.pipeInput)
    posix_spawn_file_actions_adddup2(&actions, inputEnds[0], STDIN_FILENO);
  else
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (request.pipeOutput)
    posix_spawn_file_actions_adddup2(&actions, outputEnds[1], STDOUT_FILENO);
  else if (request.outputFile >= 0)
    posix_spawn_file_actions_adddup2(&actions, request.outputFile, STDOUT_FILENO);
  else
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, errorFile, STDERR_FILENO);

  // The child starts with default signal handling, whatever linkhost ignores.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  for (int signal : {SIGHUP, SIGINT, SIGTERM, SIGQUIT}) sigaddset(&defaults, signal);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);

  // posix_spawn wants pointers to writable strings, so the arguments are copied; both vectors have
  // to live until the call returns.
  std::vector<std::string> arguments = request.arguments;
  std::vector<std::string> environment = childEnvironment(request.environment);
  std::vector<char*> argumentPointers = pointersTo(arguments);
  std::vector<char*> environmentPointers = pointersTo(environment);
  const int result = posix_spawn(&pid, arguments[0].c_str(), &actions, &attributes,
                                 argumentPointers.data(), environmentPointers.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  // linkhost must let go of the child's ends: while it held the output pipe's write end itself,
  // its reads would never see end of file.
  if (inputEnds[0] >= 0) close(inputEnds[0]);
  if (outputEnds[1] >= 0) close(outputEnds[1]);
  inputPipe = inputEnds[1];
  outputPipe = outputEnds[0];
  // Only linkhost's ends: the child's are separate open files, left as they are.
  if (inputPipe >= 0) makeNonBlocking(inputPipe);
  if (outputPipe >= 0) makeNonBlocking(outputPipe);
  // posix_spawn returns its error number instead of setting errno, and leaves `pid` unspecified on
  // failure, hence the reset that keeps kill and finish from acting on it.
  if (result != 0) {
    pid = -1;
    closeDescriptor(inputPipe);
    closeDescriptor(outputPipe);
    error = "cannot start " + arguments[0] + ": " + std::strerror(result);
    return false;
  }
  rememberChild(pid);
  return true;
}

namespace {

// In a copy of linkhost that is about to run other code: nothing of
// linkhost's signal handling, and only the descriptors it is meant to have.
void becomeBareCopy(pid_t parent, int fromParent, int toParent) {
  setpgid(0, 0);
  // This covers only a parent that dies from now on. One that died between fork and here shows as
  // a changed parent id, which the next check catches.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != parent) _exit(127);  // linkhost is already gone
  alarm(0);
  for (int signal = 1; signal < NSIG; ++signal)
    if (signal != SIGKILL && signal != SIGSTOP) std::signal(signal, SIG_DFL);
  // Unblocking follows the reset of the handlers, so a signal that was held back meets the default
  // action and not a handler of linkhost's.
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  const int input = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (input >= 0) dup2(input, STDIN_FILENO);
  dup2(STDERR_FILENO, STDOUT_FILENO);
  // The pipes' ends become 3 and 4, and every other descriptor goes.
  const int in = fcntl(fromParent, F_DUPFD_CLOEXEC, 5);
  // Both ends first move to 5 or above, as they may sit on 3 or 4 already: were `toParent` 3,
  // putting `fromParent` there would close it.
  const int out = fcntl(toParent, F_DUPFD_CLOEXEC, 5);
  if (in < 0 || out < 0 || dup3(in, 3, O_CLOEXEC) < 0 || dup3(out, 4, O_CLOEXEC) < 0)
    _exit(127);
  // This drops the temporary copies too. Where close_range fails, the numbers up to 65535 are
  // closed one at a time.
  if (close_range(5, ~0u, 0) != 0)
    for (int descriptor = 5; descriptor < 65536; ++descriptor) close(descriptor);
}

}  // namespace

bool ChildProcess::startCopy(const std::function<int(int fromParent, int toParent)>& body,
                             std::string& error) {
  int toChild[2] = {-1, -1};
  int fromChild[2] = {-1, -1};
  if (pipe2(toChild, O_CLOEXEC) != 0 || pipe2(fromChild, O_CLOEXEC) != 0) {
    error = std::string("cannot start the module's process: ") + std::strerror(errno);
    for (int end : {toChild[0], toChild[1], fromChild[0], fromChild[1]})
      if (end >= 0) close(end);
    return false;
  }
  // What the copy starts and leaves becomes linkhost's to end, even out of
  // the copy's process group.
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  // Taken before the fork, because finish kills every child that is not in this list. A child that
  // linkhost starts while the copy lives would be ended along with it.
  childrenBefore = childrenOf(getpid());
  // What linkhost has buffered is written once, by linkhost.
  std::fflush(nullptr);
  const pid_t parent = getpid();
  // No handler of linkhost's runs in the copy before its own are reset.
  sigset_t all;
  sigset_t previous;
  sigfillset(&all);
  sigprocmask(SIG_SETMASK, &all, &previous);
  pid = fork();
  if (pid == 0) {
    becomeBareCopy(parent, toChild[0], fromChild[1]);
    // _exit skips linkhost's exit handlers and does not flush stdio, so `body` must flush whatever
    // it has buffered itself.
    _exit(body(3, 4));
  }
  // Saved at once, before the calls below can change errno.
  const int forkFailure = errno;
  sigprocmask(SIG_SETMASK, &previous, nullptr);
  close(toChild[0]);
  close(fromChild[1]);
  inputPipe = toChild[1];
  outputPipe = fromChild[0];
  if (pid < 0) {
    pid = -1;
    closeDescriptor(inputPipe);
    closeDescriptor(outputPipe);
    error =
        std::string("cannot start the module's process: ") + std::strerror(forkFailure);
    return false;
  }
  // Made here too, so that the group exists before anything may end it.
  setpgid(pid, pid);
  ownGroup = true;
  makeNonBlocking(inputPipe);
  makeNonBlocking(outputPipe);
  rememberChild(pid);
  return true;
}

void ChildProcess::closeInput() { closeDescriptor(inputPipe); }

void ChildProcess::kill() {
  // The idle value -1 must not reach ::kill, where it means every process linkhost may signal.
  if (pid <= 0) return;
  ::kill(pid, SIGKILL);
  if (ownGroup) ::kill(-pid, SIGKILL);
}

int ChildProcess::stopSignal() const {
  if (pid <= 0) return 0;
  // With WNOHANG, waitid also returns 0 when nothing has stopped; the zeroed `si_pid` then tells
  // the two cases apart. WNOWAIT leaves the stop to be reported again.
  siginfo_t info{};
  if (waitid(P_PID, id_t(pid), &info, WSTOPPED | WNOHANG | WNOWAIT) != 0 ||
      info.si_pid != pid || info.si_code != CLD_STOPPED)
    return 0;
  return info.si_status;
}

ChildEnding ChildProcess::finish(int limitMilliseconds) {
  // A child blocked on its pipes is released: its reads see end of file and its writes fail, so it
  // can end by itself.
  closeDescriptor(inputPipe);
  closeDescriptor(outputPipe);
  ChildEnding ending;
  // A child that never started or was already reaped gives the default ending, which is clean.
  if (pid <= 0) return ending;
  // Until it is reaped its number cannot be reused, so it stays remembered
  // for the signal handler until it has exited; waitid with WNOWAIT sees the
  // exit without reaping.
  const Deadline deadline(limitMilliseconds);
  int nap = 1;
  for (;;) {
    siginfo_t info{};
    const int seen = waitid(P_PID, id_t(pid), &info, WEXITED | WNOHANG | WNOWAIT);
    if (seen == 0 && info.si_pid == pid) break;
    if (seen < 0 && errno != EINTR) break;  // not ours to wait for: waitpid says why
    // Tested after the look at the child, so one that has already exited is not called late, even
    // with a limit of 0.
    if (deadline.passed()) {
      kill();
      ending.timedOut = true;
      break;
    }
    // The naps run 1, 2, 4, 8, 16 and then 20 ms, so a quick exit is seen early and a long run
    // costs few wake-ups. Under a limit they shrink to the time left, but not below 1 ms.
    sleepFor(deadline.limited ? std::min(nap, std::max(1, deadline.slice())) : nap);
    nap = std::min(nap * 2, 20);
  }
  // Whatever it started in its group ends with it, while its number still
  // names the group, and so does what it left that linkhost adopted.
  if (ownGroup) {
    ::kill(-pid, SIGKILL);
    // Killing an adopted process can hand its own children to linkhost, so the list is read again
    // until a round finds none new; the count bounds this. `pid` itself is skipped, as its status
    // is still needed below.
    for (int round = 0; round < 100; ++round) {
      bool adopted = false;
      for (pid_t child : childrenOf(getpid()))
        if (child != pid && std::find(childrenBefore.begin(), childrenBefore.end(),
                                      child) == childrenBefore.end()) {
          adopted = true;
          ::kill(child, SIGKILL);
          waitpid(child, nullptr, 0);
        }
      if (!adopted) break;
    }
  }
  // Forgotten before waitpid frees the number, so that the signal handler cannot hit another
  // process that is given it next.
  forgetChild(pid);
  int status = 0;
  pid_t waited;
  do {
    waited = waitpid(pid, &status, 0);
  } while (waited < 0 && errno == EINTR);
  pid = -1;
  ownGroup = false;
  if (waited >= 0 && WIFEXITED(status)) ending.exitStatus = WEXITSTATUS(status);
  if (waited >= 0 && WIFSIGNALED(status)) ending.signal = WTERMSIG(status);
  // The timeout comes first, because the child linkhost killed also shows a death by SIGKILL.
  // `bySignal` then stays false, although `signal` may hold 9.
  if (ending.timedOut) {
    ending.description = "did not exit within " + secondsText(limitMilliseconds);
  } else if (waited < 0) {
    ending.description = std::string("could not be waited for: ") + std::strerror(errno);
  } else if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
    ending.description = "exited with status " + std::to_string(WEXITSTATUS(status));
  } else if (WIFSIGNALED(status)) {
    ending.bySignal = true;
    ending.description = "was killed by signal " + std::to_string(WTERMSIG(status)) +
                         " (" + strsignal(WTERMSIG(status)) + ")";
  }
  // Of the endings above, only an exit with status 0 leaves the description empty; what such a
  // child wrote to standard error is not reported.
  ending.clean = ending.description.empty();
  if (ending.clean) return ending;
  const std::string line = lastErrorLine();
  if (!line.empty()) ending.description += ": " + line;
  return ending;
}

std::string ChildProcess::lastErrorLine() const {
  if (errorFile < 0) return {};
  const off_t size = lseek(errorFile, 0, SEEK_END);
  if (size <= 0) return {};
  // Only the last 4096 bytes are read: of 10000, those from 5904 on. A longer last line loses its
  // beginning.
  const off_t tail = size > 4096 ? 4096 : size;
  std::string text(std::size_t(tail), '\0');
  if (pread(errorFile, text.data(), text.size(), size - tail) != tail) return {};
  // Trailing line ends go first, or output such as `a\nb\n` would give an empty last line instead
  // of `b`.
  while (!text.empty() &&
         (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
    text.pop_back();
  const std::size_t lineStart = text.find_last_of('\n');
  std::string line = lineStart == std::string::npos ? text : text.substr(lineStart + 1);
  while (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

std::string ChildProcess::errorOutput(std::size_t limit) const {
  if (errorFile < 0) return {};
  std::string text(limit, '\0');
  // pread leaves the file offset alone. A spawned child shares that offset, so moving it would
  // make its next write land in the wrong place.
  const ssize_t got = pread(errorFile, text.data(), text.size(), 0);
  text.resize(got > 0 ? std::size_t(got) : 0);
  return text;
}

std::string findProgram(const std::string& name) {
  // A name with a slash is a path already and is not looked up on PATH.
  if (name.find('/') != std::string::npos)
    return access(name.c_str(), X_OK) == 0 ? name : "";
  const char* path = std::getenv("PATH");
  std::string directories = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
  std::size_t start = 0;
  // The `<=` lets an empty last entry count: `/bin:` gives `/bin` and then `.`, as an empty entry
  // means the current directory.
  while (start <= directories.size()) {
    std::size_t end = directories.find(':', start);
    if (end == std::string::npos) end = directories.size();
    const std::string directory =
        end > start ? directories.substr(start, end - start) : std::string(".");
    const std::string candidate = directory + "/" + name;
    struct stat status {};
    // Directories can pass the X_OK test as well, so the candidate must also be a regular file.
    if (stat(candidate.c_str(), &status) == 0 && S_ISREG(status.st_mode) &&
        access(candidate.c_str(), X_OK) == 0)
      return candidate;
    start = end + 1;
  }
  return {};
}

Transfer writeWithin(int descriptor, const void* data, std::size_t size,
                     int limitMilliseconds) {
  const Deadline deadline(limitMilliseconds);
  const auto* bytes = static_cast<const char*>(data);
  // A size of 0 is complete at once, without a look at the descriptor, the deadline or an ending
  // signal.
  while (size > 0) {
    const Transfer ready = waitUntilReady(descriptor, POLLOUT, deadline);
    if (ready != Transfer::complete) return ready;
    const ssize_t done = write(descriptor, bytes, size);
    if (done < 0 && shouldRetry(errno)) continue;
    // Reached only while SIGPIPE is ignored, blocked or handled; by default the signal would end
    // linkhost during the write.
    if (done < 0 && errno == EPIPE) return Transfer::closed;
    if (done <= 0) return Transfer::failed;
    bytes += done;
    size -= std::size_t(done);
  }
  return Transfer::complete;
}

Transfer readWithin(int descriptor, void* data, std::size_t size, int limitMilliseconds) {
  const Deadline deadline(limitMilliseconds);
  auto* bytes = static_cast<char*>(data);
  while (size > 0) {
    const Transfer ready = waitUntilReady(descriptor, POLLIN, deadline);
    if (ready != Transfer::complete) return ready;
    const ssize_t done = read(descriptor, bytes, size);
    if (done < 0 && shouldRetry(errno)) continue;
    // Bytes read before the end of file stay in `data`, but the caller is not told how many there
    // are.
    if (done == 0) return Transfer::closed;
    if (done < 0) return Transfer::failed;
    bytes += done;
    size -= std::size_t(done);
  }
  return Transfer::complete;
}

bool writeFully(int descriptor, const void* data, std::size_t size) {
  return writeWithin(descriptor, data, size, noTimeLimit) == Transfer::complete;
}

bool readFully(int descriptor, void* data, std::size_t size) {
  return readWithin(descriptor, data, size, noTimeLimit) == Transfer::complete;
}

std::string temporaryDirectory() {
  const char* directory = std::getenv("TMPDIR");
  // A TMPDIR that is set but empty counts as unset.
  return directory != nullptr && *directory != '\0' ? directory : P_tmpdir;
}

int anonymousFile(const char* prefix) {
  std::string pattern = temporaryDirectory() + "/" + prefix + "-XXXXXX";
  const int descriptor = mkostemp(pattern.data(), O_CLOEXEC);
  // mkostemp has written the chosen name into `pattern`, which is what unlink needs; the file
  // itself lives on until its last descriptor is closed.
  if (descriptor >= 0) unlink(pattern.c_str());
  return descriptor;
}

std::vector<ProcessEntry> allProcesses() {
  std::vector<ProcessEntry> entries;
  DIR* directory = opendir("/proc");
  if (directory == nullptr) return entries;
  while (const dirent* entry = readdir(directory)) {
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    const int file = open(("/proc/" + std::string(entry->d_name) + "/stat").c_str(),
                          O_RDONLY | O_CLOEXEC);
    // A process may exit between the listing and this open; it is then left out.
    if (file < 0) continue;
    char text[1024];
    const ssize_t got = read(file, text, sizeof text - 1);
    close(file);
    if (got <= 0) continue;
    text[got] = '\0';
    // "pid (name) state parent group session ...": the name may hold anything.
    const char* afterName = std::strrchr(text, ')');
    ProcessEntry process;
    // Scanning starts after the last `)`, so a name with parentheses does no harm: `7 (a) b) S 1 7
    // 7` gives state S, parent 1, group 7 and session 7.
    int parent = 0, group = 0, session = 0;
    if (afterName == nullptr || std::sscanf(afterName + 1, " %c %d %d %d", &process.state,
                                            &parent, &group, &session) != 4)
      continue;
    process.pid = pid_t(std::atol(entry->d_name));
    process.parent = parent;
    process.group = group;
    process.session = session;
    entries.push_back(process);
  }
  closedir(directory);
  return entries;
}

// A child that has exited but is not yet reaped is still listed, which lets finish reap adopted
// children that are already dead.
std::vector<pid_t> childrenOf(pid_t parent) {
  std::vector<pid_t> children;
  for (const ProcessEntry& process : allProcesses())
    if (process.parent == parent) children.push_back(process.pid);
  return children;
}

std::string signalName(int signal) {
  const char* abbreviation = sigabbrev_np(signal);
  const char* description = strsignal(signal);
  // A signal without an abbreviation, such as a real-time one, is named by its number.
  return (abbreviation != nullptr ? "SIG" + std::string(abbreviation)
                                  : "signal " + std::to_string(signal)) +
         " (" + (description != nullptr ? description : "?") + ")";
}
