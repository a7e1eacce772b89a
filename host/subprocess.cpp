/*
 * Starts a helper program with its streams redirected, and later collects how it ended. start()
 * sets up the pipes and the error file, spawns the child and keeps the parent's pipe ends;
 * finish() closes those, waits, and adds the last line of the error file to a failure. The free
 * functions find a program to start and move whole blocks over descriptors.
 */
#include "host/subprocess.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "host/interruption.h"

extern char** environ;

namespace {

// Resetting to -1 makes a second close harmless, which finish() and the destructor rely on.
void closeDescriptor(int& descriptor) {
  if (descriptor >= 0) close(descriptor);
  descriptor = -1;
}

// Inherited entries that are overridden are dropped before the new ones are appended, so a name
// does not appear with both values. The comparison includes the "=": overriding PATH removes
// "PATH=/bin" but keeps "PATHEXT=x".
std::vector<std::string> childEnvironment(
    const std::vector<std::pair<std::string, std::string>>& overrides) {
  std::vector<std::string> result;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string variable = *entry;
    bool replaced = false;
    for (const auto& [name, value] : overrides)
      if (variable.compare(0, name.size() + 1, name + "=") == 0) replaced = true;
    if (!replaced) result.push_back(variable);
  }
  for (const auto& [name, value] : overrides) result.push_back(name + "=" + value);
  return result;
}

// The pointers lead into `strings`, which must stay alive and unchanged while they are used. The
// closing null is how posix_spawn finds the end of the list.
std::vector<char*> pointersTo(std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  for (std::string& text : strings) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

// An unlinked temporary file, so nothing is left behind however we end.
int anonymousFile() {
  const char* directory = std::getenv("TMPDIR");
  std::string pattern =
      std::string(directory != nullptr && *directory != '\0' ? directory : P_tmpdir) +
      "/linkhost-XXXXXX";
  const int descriptor = mkostemp(pattern.data(), O_CLOEXEC);
  // mkostemp has put the real name into `pattern`. The file itself lives on until its last
  // descriptor is closed.
  if (descriptor >= 0) unlink(pattern.c_str());
  return descriptor;
}

}  // namespace

ChildProcess::~ChildProcess() {
  // finish() may read the error file, so that is closed only afterwards.
  if (pid > 0) finish();
  closeDescriptor(errorFile);
}

bool ChildProcess::start(const ProcessRequest& request, std::string& error) {
  int inputEnds[2] = {-1, -1};
  int outputEnds[2] = {-1, -1};
  errorFile = anonymousFile();
  if (errorFile < 0 || (request.pipeInput && pipe2(inputEnds, O_CLOEXEC) != 0) ||
      (request.pipeOutput && pipe2(outputEnds, O_CLOEXEC) != 0)) {
    // The message is made before the closes below, which could change errno.
    error =
        std::string("cannot start ") + request.arguments[0] + ": " + std::strerror(errno);
    for (int end : {inputEnds[0], inputEnds[1], outputEnds[0], outputEnds[1]})
      if (end >= 0) close(end);
    return false;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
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
  // The copies made by dup2 stay open across exec, while the originals are close-on-exec, so the
  // child does not inherit the parent's pipe ends.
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

  // posix_spawn takes pointers to non-const characters, so it gets copies of the request's
  // strings.
  std::vector<std::string> arguments = request.arguments;
  std::vector<std::string> environment = childEnvironment(request.environment);
  std::vector<char*> argumentPointers = pointersTo(arguments);
  std::vector<char*> environmentPointers = pointersTo(environment);
  const int result = posix_spawn(&pid, arguments[0].c_str(), &actions, &attributes,
                                 argumentPointers.data(), environmentPointers.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  // The child has its own copies of these ends. If the parent kept the output pipe's write end,
  // its reads would never see the end of the stream.
  if (inputEnds[0] >= 0) close(inputEnds[0]);
  if (outputEnds[1] >= 0) close(outputEnds[1]);
  inputPipe = inputEnds[1];
  outputPipe = outputEnds[0];
  // posix_spawn returns the error number instead of setting errno. After a failure `pid` has no
  // defined value, so it is reset to keep finish() from waiting on it.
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

// Gives the child end-of-file on its input while its output can still be read.
void ChildProcess::closeInput() { closeDescriptor(inputPipe); }

std::string ChildProcess::finish() {
  // Both pipes close before the wait: a child reading input sees its end, and one blocked on a
  // full output pipe gets a broken pipe. Waiting first could block both sides forever.
  closeDescriptor(inputPipe);
  closeDescriptor(outputPipe);
  // Covers a child that never started and a repeated call, as `pid` is cleared below.
  if (pid <= 0) return {};
  int status = 0;
  pid_t waited;
  do {
    waited = waitpid(pid, &status, 0);
  } while (waited < 0 && errno == EINTR);
  forgetChild(pid);
  pid = -1;
  std::string ending;
  if (waited < 0) {
    ending = std::string("could not be waited for: ") + std::strerror(errno);
  } else if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
    ending = "exited with status " + std::to_string(WEXITSTATUS(status));
  } else if (WIFSIGNALED(status)) {
    ending = "was killed by signal " + std::to_string(WTERMSIG(status)) + " (" +
             strsignal(WTERMSIG(status)) + ")";
  }
  if (ending.empty()) return ending;
  const std::string line = lastErrorLine();
  return line.empty() ? ending : ending + ": " + line;
}

// Looks at no more than the last 4096 bytes: for a file of 10000 it reads from offset 5904. A
// longer last line therefore loses its beginning.
std::string ChildProcess::lastErrorLine() const {
  if (errorFile < 0) return {};
  const off_t size = lseek(errorFile, 0, SEEK_END);
  if (size <= 0) return {};
  const off_t tail = size > 4096 ? 4096 : size;
  std::string text(std::size_t(tail), '\0');
  if (pread(errorFile, text.data(), text.size(), size - tail) != tail) return {};
  // Trailing line ends go first, or the search would find an empty last line: "a\nb\n" becomes
  // "a\nb" and yields "b".
  while (!text.empty() &&
         (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
    text.pop_back();
  const std::size_t lineStart = text.find_last_of('\n');
  std::string line = lineStart == std::string::npos ? text : text.substr(lineStart + 1);
  while (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

// A name with a slash is taken as a path and PATH is not searched.
std::string findProgram(const std::string& name) {
  if (name.find('/') != std::string::npos)
    return access(name.c_str(), X_OK) == 0 ? name : "";
  const char* path = std::getenv("PATH");
  std::string directories = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
  std::size_t start = 0;
  // `<=` lets an empty last entry count. In "/bin:" the second round starts at 5, the string's
  // size, and an empty entry means the current directory.
  while (start <= directories.size()) {
    std::size_t end = directories.find(':', start);
    if (end == std::string::npos) end = directories.size();
    const std::string directory =
        end > start ? directories.substr(start, end - start) : std::string(".");
    const std::string candidate = directory + "/" + name;
    struct stat status {};
    // Directories can pass the X_OK check too, hence the test for a regular file.
    if (stat(candidate.c_str(), &status) == 0 && S_ISREG(status.st_mode) &&
        access(candidate.c_str(), X_OK) == 0)
      return candidate;
    start = end + 1;
  }
  return {};
}

// A pipe may take only part of the block, so the loop goes on from where the last write stopped.
bool writeFully(int descriptor, const void* data, std::size_t size) {
  const auto* bytes = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t done = write(descriptor, bytes, size);
    if (done < 0 && errno == EINTR) continue;
    if (done <= 0) return false;
    bytes += done;
    size -= std::size_t(done);
  }
  return true;
}

bool readFully(int descriptor, void* data, std::size_t size) {
  auto* bytes = static_cast<char*>(data);
  while (size > 0) {
    const ssize_t done = read(descriptor, bytes, size);
    if (done < 0 && errno == EINTR) continue;
    // A result of 0 is the end of the stream; bytes read before it stay in `data`, though the call
    // returns false.
    if (done <= 0) return false;
    bytes += done;
    size -= std::size_t(done);
  }
  return true;
}
