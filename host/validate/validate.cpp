#include "host/validate/validate.h"

#include <fcntl.h>
#include <fnmatch.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "host/interruption.h"
#include "host/json.h"
#include "host/module_loader.h"
#include "host/options.h"
#include "host/pending_file.h"
#include "host/subprocess.h"
#include "host/validate/binary_tables.h"
#include "host/validate/checks.h"
#include "host/validate/reports.h"
#include "host/wine_bridge.h"

namespace {

constexpr int exitFailed = 1;
constexpr int exitUsage = 2;
constexpr int defaultGroupSeconds = 20;
constexpr int defaultDurationSeconds = 60;

struct ValidateOptions {
  std::string module;
  int strictness = 5;
  std::string json;  // a file, "-" for standard output, or empty
  std::string junit;
  std::string only;  // a glob over check names; empty: all
  int timeoutMilliseconds = defaultGroupSeconds * 1000;
  std::uint32_t seed = 1;
  int durationMilliseconds = defaultDurationSeconds * 1000;
  ColourChoice colour = ColourChoice::automatic;
  std::string bridge;  // the Windows helper for a DLL; empty: the usual places
};

bool wholeNumber(const std::string& text, long long low, long long high,
                 long long& value) {
  char* end = nullptr;
  errno = 0;
  value = std::strtoll(text.c_str(), &end, 10);
  return !text.empty() && *end == '\0' && errno == 0 && value >= low && value <= high;
}

bool parseValidate(int argc, char** argv, ValidateOptions& options, std::string& error) {
  const std::vector<Option> table = {
      {0, "strictness", true,
       [&](const std::string& value, std::string& reason) {
         long long number = 0;
         if (!wholeNumber(value, 1, 10, number)) {
           reason = "--strictness takes a level from 1 to 10, not \"" + value + "\"";
           return false;
         }
         options.strictness = int(number);
         return true;
       }},
      text(0, "json", options.json),
      text(0, "junit", options.junit),
      text(0, "only", options.only),
      {0, "timeout", true,
       [&](const std::string& value, std::string& reason) {
         char* end = nullptr;
         const double seconds = std::strtod(value.c_str(), &end);
         if (value.empty() || *end != '\0' || !(seconds >= 0.1) || seconds > 3600) {
           reason = "--timeout takes a number of seconds from 0.1 to 3600, not \"" +
                    value + "\"";
           return false;
         }
         options.timeoutMilliseconds = int(seconds * 1000);
         return true;
       }},
      {0, "seed", true,
       [&](const std::string& value, std::string& reason) {
         long long number = 0;
         if (!wholeNumber(value, 0, 4294967295LL, number)) {
           reason =
               "--seed takes a whole number from 0 to 4294967295, not \"" + value + "\"";
           return false;
         }
         options.seed = std::uint32_t(number);
         return true;
       }},
      {0, "duration", true,
       [&](const std::string& value, std::string& reason) {
         char* end = nullptr;
         const double seconds = std::strtod(value.c_str(), &end);
         if (value.empty() || *end != '\0' || !(seconds >= 0.1) || seconds > 86400) {
           reason = "--duration takes a number of seconds from 0.1 to 86400, not \"" +
                    value + "\"";
           return false;
         }
         options.durationMilliseconds = int(seconds * 1000);
         return true;
       }},
      text(0, "bridge", options.bridge),
      colourOption(options.colour),
  };
  std::vector<std::string> operands;
  if (!parseOptions(argc, argv, 2, table, operands, "linkhost validate --help lists them",
                    error))
    return false;
  if (operands.size() != 1) {
    error = "validate checks one MODULE (linkhost validate --help)";
    return false;
  }
  options.module = operands[0];
  return true;
}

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

// In the child: each verdict one line, "P|F|S name detail", as it comes.
class PipeSink : public CheckSink {
 public:
  explicit PipeSink(int descriptor) : descriptor(descriptor) {}
  void record(const std::string& name, CheckResult result,
              const std::string& detail) override {
    std::string line = result == CheckResult::pass   ? "P "
                       : result == CheckResult::fail ? "F "
                                                     : "S ";
    line += name + " ";
    for (char c : detail) line += (c == '\n' || c == '\r') ? ' ' : c;
    line += '\n';
    std::size_t sent = 0;
    while (sent < line.size()) {
      const ssize_t done = write(descriptor, line.data() + sent, line.size() - sent);
      if (done < 0 && errno == EINTR) continue;
      if (done <= 0) _exit(3);
      sent += std::size_t(done);
    }
  }

 private:
  int descriptor;
};

[[noreturn]] void runGroupInChild(const CheckGroup& group, const ValidateOptions& options,
                                  int descriptor) {
  // The module's crash is to end this child as it would end a host.
  for (int signal : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGHUP, SIGINT, SIGTERM,
                     SIGQUIT, SIGPIPE})
    std::signal(signal, SIG_DFL);
  LoadedModule module;
  std::string error;
  PipeSink sink(descriptor);
  if (group.loadsModule && !loadModule(options.module, module, error)) {
    sink.record(std::string(group.name) + ".load", CheckResult::fail, error);
    _exit(0);
  }
  CheckSettings settings;
  settings.strictness = options.strictness;
  settings.seed = options.seed;
  settings.durationMilliseconds = options.durationMilliseconds;
  settings.modulePath = options.module;
  group.run(module.factory, settings, sink);
  _exit(0);
}

std::string signalName(int signal) {
  const char* description = strsignal(signal);
  return "signal " + std::to_string(signal) + " (" + (description ? description : "?") +
         ")";
}

// The group's "completes" check: failed, naming how the group ended and the
// last check it gave, when `ending` says it did not end by itself.
void addCompletion(const CheckGroup& group, const ValidateOptions& options,
                   const std::string& ending, std::vector<Verdict>& verdicts) {
  if (!ending.empty()) {
    std::string last;
    for (auto it = verdicts.rbegin(); it != verdicts.rend(); ++it)
      if (it->name.compare(0, std::strlen(group.name) + 1,
                           std::string(group.name) + ".") == 0) {
        last = it->name;
        break;
      }
    verdicts.push_back(
        {std::string(group.name) + ".completes", CheckResult::fail,
         "the group " + ending +
             (last.empty() ? " before its first check" : " after " + last)});
  } else if (options.only.empty() ||
             checkSelected(options.only, std::string(group.name) + ".completes")) {
    verdicts.push_back({std::string(group.name) + ".completes", CheckResult::pass, ""});
  }
}

// A group that runs for a set time may take that time on top of --timeout.
int groupTimeLimit(const CheckGroup& group, const ValidateOptions& options) {
  return options.timeoutMilliseconds +
         (group.runsForDuration ? options.durationMilliseconds : 0);
}

// Runs one group in a child and adds its verdicts; a crash, a hang or an
// early exit is a failed check named after the group.
void runGroup(const CheckGroup& group, const ValidateOptions& options,
              std::vector<Verdict>& verdicts) {
  int pipeEnds[2];
  if (pipe2(pipeEnds, O_CLOEXEC) != 0) {
    verdicts.push_back({std::string(group.name) + ".isolation", CheckResult::fail,
                        std::string("cannot make a pipe: ") + std::strerror(errno)});
    return;
  }
  std::fflush(nullptr);
  const pid_t child = fork();
  if (child == 0) {
    close(pipeEnds[0]);
    runGroupInChild(group, options, pipeEnds[1]);
  }
  close(pipeEnds[1]);
  if (child < 0) {
    close(pipeEnds[0]);
    verdicts.push_back({std::string(group.name) + ".isolation", CheckResult::fail,
                        std::string("cannot start a process: ") + std::strerror(errno)});
    return;
  }
  rememberChild(child);
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::milliseconds(groupTimeLimit(group, options));
  std::string received;
  bool timedOut = false;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    if (left <= 0 || endingSignal() != 0) {
      timedOut = endingSignal() == 0;
      break;
    }
    pollfd wanted{pipeEnds[0], POLLIN, 0};
    const int ready = poll(&wanted, 1, int(left < 1000 ? left : 1000));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) continue;
    char buffer[4096];
    const ssize_t got = read(pipeEnds[0], buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    received.append(buffer, std::size_t(got));
  }
  close(pipeEnds[0]);
  if (timedOut) kill(child, SIGKILL);
  int status = 0;
  pid_t waited;
  do {
    waited = waitpid(child, &status, 0);
  } while (waited < 0 && errno == EINTR);
  forgetChild(child);

  std::size_t start = 0;
  while (start < received.size()) {
    std::size_t end = received.find('\n', start);
    if (end == std::string::npos) break;  // a line cut short by the child's end
    const std::string line = received.substr(start, end - start);
    start = end + 1;
    const std::size_t space = line.find(' ', 2);
    if (line.size() < 3 || space == std::string::npos) continue;
    const CheckResult result = line[0] == 'P'   ? CheckResult::pass
                               : line[0] == 'F' ? CheckResult::fail
                                                : CheckResult::skip;
    const std::string name = line.substr(2, space - 2);
    if (checkSelected(options.only, name))
      verdicts.push_back({name, result, line.substr(space + 1)});
  }
  std::string ending;
  if (timedOut)
    ending = "did not finish within " + secondsText(groupTimeLimit(group, options));
  else if (waited == child && WIFSIGNALED(status))
    ending = "crashed with " + signalName(WTERMSIG(status));
  else if (waited == child && WIFEXITED(status) && WEXITSTATUS(status) != 0)
    ending = "ended with status " + std::to_string(WEXITSTATUS(status));
  addCompletion(group, options, ending, verdicts);
}

// The verdicts a DLL's group sends from the Windows helper, as they come.
class SelectedVerdicts : public CheckSink {
 public:
  SelectedVerdicts(const ValidateOptions& options, std::vector<Verdict>& verdicts)
      : options(options), verdicts(verdicts) {}
  void record(const std::string& name, CheckResult result,
              const std::string& detail) override {
    if (checkSelected(options.only, name)) verdicts.push_back({name, result, detail});
  }

 private:
  const ValidateOptions& options;
  std::vector<Verdict>& verdicts;
};

// Runs one group of a DLL's checks in a Windows helper of its own.
void runGroupInHelper(const CheckGroup& group, const ValidateOptions& options,
                      std::vector<Verdict>& verdicts) {
  SelectedVerdicts sink(options, verdicts);
  bridge::GroupRequest request;
  request.group = group.name;
  request.strictness = options.strictness;
  request.seed = options.seed;
  request.durationMilliseconds = options.durationMilliseconds;
  std::string ending;
  if (!runWindowsCheckGroup(options.module, options.bridge, request,
                            groupTimeLimit(group, options), sink, ending) &&
      ending.empty())
    return;  // interrupted
  addCompletion(group, options, ending, verdicts);
}

// As linkhost writes its other outputs: a file replaced only when complete.
bool writeReport(const std::string& path, const std::string& text, std::string& error) {
  PendingFile file;
  if (!file.create(path, error)) return false;
  if (!writeFully(file.descriptor(), text.data(), text.size())) {
    error = "cannot write " + path + ": " + std::strerror(errno);
    return false;
  }
  return file.commit(error);
}

}  // namespace

std::string validateHelpText() {
  return R"(usage: linkhost validate MODULE [--strictness 1..10] [--json FILE|-]
                        [--junit FILE] [--only PATTERN] [--timeout SECONDS]
                        [--seed N] [--duration SECONDS] [--bridge FILE]
                        [--color WHEN]

Checks that MODULE, a native .so or a 32-bit Windows .dll of the "audio"
link type, keeps the contract a host relies on. Each group of checks runs
in a process of its own (for a .dll, the Windows helper under Wine, which
needs a display for the module's message boxes: xvfb-run gives one), so a
module that crashes or hangs fails that group and the others still run.
Prints one line per check (pass, fail or skip; a failure says what was
expected and what came), then a summary. Exit status: 0 when every check
passed, 1 when any failed, 2 for a usage error.

  --strictness N   1: the file, the calls of every slot (a .dll's stack
                   discipline), the handler's answers, statuses and menus;
                   2 and up also the block cycle, mute, DC filter, mends
                   and no allocation, lock or sleep in the block
                   operations; 5 (the default) and up also switches flipped
                   from a second thread and the speed, reported; 8 and
                   up judge the speed too; 10 also plays seeded random
                   sequences of every operation against the contract's
                   model, and soaks one link in millions of frames, for
                   --duration each
  --json FILE      also write the report as JSON to FILE (- for standard
                   output, which then carries only the JSON)
  --junit FILE     also write the report as JUnit XML to FILE
  --only PATTERN   only the checks whose name, or group, matches the shell
                   pattern (e.g. "filter.*", "menus")
  --timeout S      the time each group may take (20 s by default; for a
                   .dll from when Wine has started and loaded it); a
                   group of strictness 10 may take its --duration on top
  --seed N         the seed of the random signals and sequences (1 by
                   default); a failed sequence names it, and the same seed
                   plays the same sequences again
  --duration S     how long each group of strictness 10 runs (60 s by
                   default)
  --bridge FILE    the Windows helper for a .dll (default: linkbridge.exe
                   beside the DLL, else the win32 build's)
  --color WHEN     colour pass, fail and skip: auto (the default: only on a
                   terminal whose TERM is not "dumb", while NO_COLOR is
                   unset or empty), always or never

A value follows its option as the next word or after "=" (--seed 7,
--seed=7); "--" ends the options.
)";
}

int runValidate(int argc, char** argv) {
  for (int i = 2; i < argc; ++i)
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      std::fputs(validateHelpText().c_str(), stdout);
      return 0;
    }
  ValidateOptions options;
  std::string error;
  if (!parseValidate(argc, argv, options, error)) {
    std::fprintf(stderr, "linkhost: %s\n", error.c_str());
    return exitUsage;
  }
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
  const char* display = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  if (windowsModule && (display == nullptr || display[0] == '\0') &&
      (wayland == nullptr || wayland[0] == '\0') && groupSelected(options.only, "menus"))
    std::fprintf(stderr,
                 "linkhost: no display (DISPLAY is not set): under Wine the module's "
                 "message boxes cannot come up, and the menus checks that expect them "
                 "fail (xvfb-run gives a display)\n");

  std::vector<Verdict> verdicts;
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
      runGroupInHelper(group, options, verdicts);
    else
      runGroup(group, options, verdicts);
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
  const bool jsonToStandardOutput = options.json == "-";
  const bool colour =
      colourWanted(options.colour, jsonToStandardOutput ? STDERR_FILENO : STDOUT_FILENO);
  const std::string text = textReport(report, colour);
  std::fputs(text.c_str(), jsonToStandardOutput ? stderr : stdout);
  std::fflush(nullptr);

  bool written = true;
  if (!options.json.empty() && !writeReport(options.json, jsonReport(report), error)) {
    std::fprintf(stderr, "linkhost: %s\n", error.c_str());
    written = false;
  }
  if (!options.junit.empty() && !writeReport(options.junit, junitReport(report), error)) {
    std::fprintf(stderr, "linkhost: %s\n", error.c_str());
    written = false;
  }
  return countOf(verdicts).failed == 0 && written ? 0 : exitFailed;
}
