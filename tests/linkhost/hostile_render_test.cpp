// render, info and response through a module that turns on its host
// (hostile_module.cpp): whatever the module does in its operations, linkhost
// ends truthfully and in time. A module that ends, hangs, stops or garbles
// its process makes the run fail in one line that says so, with an existing
// output untouched and no temporary file; one that only behaves oddly
// (writes to standard output, changes directory, starts a child, puts
// /dev/null over its standard streams) leaves the render whole. Nothing the
// module started outlives the run, and an interrupt ends it whatever the
// module did to its signals.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/linkhost/sound_files.h"
#include "tests/linkhost/work_directory.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Marks the processes of one run, whatever they exec: a process left behind
// still carries it in its environment.
constexpr char runMark[] = "HOSTILE_RENDER_RUN";

struct Hostility {
  std::string does;
  std::string where = "process";
};

// linkhost run in `directory` with the hostile module told what to do.
class HostileRun {
 public:
  HostileRun(const std::vector<std::string>& arguments, const std::string& directory,
             const Hostility& hostility)
      : directory(directory) {
    std::vector<std::string> all = {LINKHOST_PATH};
    all.insert(all.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& argument : all) argv.push_back(argument.data());
    argv.push_back(nullptr);
    const std::string outPath = directory + "/.stdout";
    const std::string errPath = directory + "/.stderr";
    started = Clock::now();
    pid = fork();
    if (pid == 0) {
      if (chdir(directory.c_str()) != 0) _exit(126);
      setenv("HOSTILE_DOES", hostility.does.c_str(), 1);
      setenv("HOSTILE_WHERE", hostility.where.c_str(), 1);
      setenv(runMark, directory.c_str(), 1);
      dup2(open("/dev/null", O_RDONLY), 0);
      dup2(open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 1);
      dup2(open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 2);
      execv(argv[0], argv.data());
      _exit(127);
    }
  }
  ~HostileRun() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }

  // The exit status (128 + the signal for a killed run), or -1 when it had
  // not ended within `limit`; it is then killed.
  int wait(std::chrono::seconds limit = 30s) {
    int status = 0;
    const auto end = Clock::now() + limit;
    pid_t waited = 0;
    while ((waited = waitpid(pid, &status, WNOHANG)) == 0 && Clock::now() < end)
      std::this_thread::sleep_for(10ms);
    took = Clock::now() - started;
    if (waited != pid) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
      pid = -1;
      return -1;
    }
    pid = -1;
    out = contents(directory + "/.stdout");
    err = contents(directory + "/.stderr");
    fs::remove(directory + "/.stdout");
    fs::remove(directory + "/.stderr");
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  pid_t pid = -1;
  std::string out;
  std::string err;
  Clock::duration took{};

 private:
  std::string directory;
  Clock::time_point started;
};

// The processes whose environment carries the run's mark, which are then
// killed: none may be left once a run has ended.
std::vector<pid_t> leftBehind(const std::string& mark) {
  const std::string wanted = std::string(runMark) + "=" + mark;
  std::vector<pid_t> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string environment = contents(entry.path().string() + "/environ");
    std::size_t start = 0;
    while (start < environment.size()) {
      const std::size_t end = environment.find('\0', start);
      if (environment.compare(start, end - start, wanted) == 0) {
        found.push_back(std::stoi(name));
        break;
      }
      if (end == std::string::npos) break;
      start = end + 1;
    }
  }
  for (pid_t pid : found) kill(pid, SIGKILL);
  return found;
}

bool onPath(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::string directories = path != nullptr ? path : "";
  std::size_t start = 0;
  while (start <= directories.size()) {
    std::size_t end = directories.find(':', start);
    if (end == std::string::npos) end = directories.size();
    if (end > start &&
        access((directories.substr(start, end - start) + "/" + program).c_str(), X_OK) ==
            0)
      return true;
    start = end + 1;
  }
  return false;
}

class HostileRender : public InWorkDirectory {
 protected:
  void SetUp() override {
    InWorkDirectory::SetUp();
    // Ten seconds of sound: a render long enough that a module slowed down
    // or stuck cannot finish it by chance within the limits below.
    writeSound(path("in.wav"), noiseWithOffset(441000, 2, 0.5, 0.1, 21));
  }

  bool hasTemporaryFile() const {
    for (const std::string& name : entries())
      if (name.find(".linkhost-") != std::string::npos) return true;
    return false;
  }
};

const std::string kept = "an earlier file that must survive";
const std::string hostileModule = HOSTILE_MODULE_PATH;

// What a run through the module must come to.
struct Case {
  Hostility hostility;
  int status;
  // A part of the one line on standard error; empty: nothing on it.
  std::string line;
  std::vector<std::string> extraArguments = {};
};

TEST_F(HostileRender, AModuleThatEndsHangsOrGarblesItsProcessFailsTheRenderInOneLine) {
  const std::string notWritten = "; out.wav was not written";
  const Case cases[] = {
      {{"exit"},
       1,
       "linkhost: the module ended its process (exit status 0) during "
       "AudioLink::Process" +
           notWritten},
      {{"_exit"},
       1,
       "the module ended its process (exit status 0) during AudioLink::Process" +
           notWritten},
      {{"exit", "factory"},
       1,
       "the module ended its process (exit status 0) during CreateZelmLinkHandler" +
           notWritten},
      {{"exec_true"},
       1,
       "the module ended its process (exit status 0) during AudioLink::Process" +
           notWritten},
      {{"throw"},
       1,
       "the module threw an exception out of AudioLink::Process (thrown by the "
       "module)" +
           notWritten},
      {{"spin"},
       1,
       "the module's process did not answer within 1 s during AudioLink::Process and "
       "was killed (--timeout SECONDS allows longer)" +
           notWritten},
      {{"block_signals"}, 1, "did not answer within 1 s during AudioLink::Process"},
      {{"sigstop"},
       1,
       "the module's process did not answer within 1 s during AudioLink::Process: it "
       "had been stopped with SIGSTOP, and was killed" +
           notWritten},
      {{"exec_sleep"},
       1,
       "the module's process stopped answering during AudioLink::Process and did not "
       "exit within 1 s; it was killed"},
      {{"pause_closed"}, 1, "stopped answering during AudioLink::Process"},
      {{"exec_sleep", "factory"}, 1, "stopped answering during CreateZelmLinkHandler"},
      // Found at the first doorbell linkhost sleeps for, or at the last reply.
      {{"channel_bytes"}, 1, "the module's process garbled its answers at "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hostility.does + " in " + c.hostility.where);
    writeText(path("out.wav"), kept);
    const std::vector<std::string> before = entries();
    HostileRun run({"render", "in.wav", "-o", "out.wav", "--quiet", "--timeout", "1",
                    "-m", hostileModule},
                   directory, c.hostility);
    EXPECT_EQ(run.wait(), c.status);
    EXPECT_LT(run.took, 20s);
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    EXPECT_EQ(run.err.rfind("linkhost: ", 0), 0u) << run.err;
    EXPECT_NE(run.err.find(c.line), std::string::npos) << run.err;
    EXPECT_EQ(contents(path("out.wav")), kept);
    EXPECT_EQ(entries(), before);
    EXPECT_EQ(leftBehind(directory), std::vector<pid_t>{});
  }
}

TEST_F(HostileRender, AModuleThatOnlyBehavesOddlyLeavesTheRenderWhole) {
  std::vector<Case> cases = {
      // Its standard output is not linkhost's: the sound stream stays sound.
      {{"stdout_noise"}, 0, "", {"-o", "-", "-t", "au", "--quiet"}},
      // linkhost's own standard streams are not the module's to take.
      {{"dup2_std"}, 0, "", {"-o", "out.wav"}},
      // Nothing it starts outlives the render.
      {{"fork_child"}, 0, "", {"-o", "out.wav", "--quiet"}},
      {{"fork_child", "factory"}, 0, "", {"-o", "out.wav", "--quiet"}},
      {{"setsid_child"}, 0, "", {"-o", "out.wav", "--quiet"}},
      // The blocks' shared memory keeps its size: linkhost's own mapping of it
      // cannot be cut from under it.
      {{"shrink_ring"}, 0, "", {"-o", "out.wav", "--quiet"}},
  };
  // Its working directory is not linkhost's: the temporary files and the
  // plot land where they belong.
  if (onPath("gnuplot"))
    cases.push_back(
        {{"chdir_root"}, 0, "", {"-o", "out.wav", "--plot", "p.png", "--quiet"}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hostility.does + " in " + c.hostility.where);
    writeText(path("out.wav"), kept);
    writeText(path("p.png"), kept);
    const std::vector<std::string> before = entries();
    std::vector<std::string> arguments = {"render", "in.wav", "-m", hostileModule};
    arguments.insert(arguments.end(), c.extraArguments.begin(), c.extraArguments.end());
    HostileRun run(arguments, directory, c.hostility);
    EXPECT_EQ(run.wait(), 0) << run.err;
    EXPECT_LT(run.took, 20s);
    EXPECT_EQ(run.out.find("hostile module"), std::string::npos);
    EXPECT_EQ(entries(), before);
    EXPECT_EQ(leftBehind(directory), std::vector<pid_t>{});
    if (c.hostility.does == "stdout_noise") {
      // A whole AU stream: its header, then ten seconds of stereo doubles.
      EXPECT_EQ(run.out.compare(0, 4, ".snd"), 0);
      EXPECT_EQ(run.out.size() % 8, 0u);
      EXPECT_GE(run.out.size(), 441000u * 2 * 8);
      EXPECT_EQ(contents(path("out.wav")), kept);
    } else {
      EXPECT_NE(contents(path("out.wav")), kept);
      Sound rendered;
      EXPECT_TRUE(readSound(path("out.wav"), rendered));
      EXPECT_EQ(rendered.frames(), 441000u);
    }
    if (c.hostility.does == "dup2_std") {
      EXPECT_NE(run.out.find("input 1: in.wav"), std::string::npos) << run.out;
    }
    if (c.hostility.does == "chdir_root") {
      EXPECT_NE(contents(path("p.png")), kept);
    }
  }
}

TEST_F(HostileRender, AnInterruptEndsARenderThroughAModuleThatIgnoresIt) {
  for (int signal : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(strsignal(signal));
    writeText(path("out.wav"), kept);
    const std::vector<std::string> before = entries();
    // From its third block on, each of the module's blocks takes 20 ms.
    HostileRun run({"render", "in.wav", "-o", "out.wav", "--frames", "64", "--quiet",
                    "-m", hostileModule},
                   directory, {"ignore_signals"});
    const auto end = Clock::now() + 30s;
    while (!hasTemporaryFile() && Clock::now() < end) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(hasTemporaryFile());
    // Well past the third block, with the signals ignored.
    std::this_thread::sleep_for(300ms);
    const auto sent = Clock::now();
    kill(run.pid, signal);
    EXPECT_EQ(run.wait(), 128 + signal);
    EXPECT_LT(Clock::now() - sent, 10s);
    EXPECT_EQ(run.err, "linkhost: interrupted; out.wav was not written\n");
    EXPECT_EQ(contents(path("out.wav")), kept);
    EXPECT_EQ(entries(), before);
    EXPECT_EQ(leftBehind(directory), std::vector<pid_t>{});
  }
}

TEST_F(HostileRender, InfoAndResponseGoThroughTheModulesProcessToo) {
  for (const std::string command : {"info", "response"}) {
    SCOPED_TRACE(command);
    HostileRun ended({command, hostileModule, "--timeout", "2"}, directory,
                     {"exit", "factory"});
    EXPECT_EQ(ended.wait(), 1);
    EXPECT_EQ(ended.err,
              "linkhost: the module ended its process (exit status 0) during "
              "CreateZelmLinkHandler\n");
    EXPECT_EQ(ended.out, "");
    // What the module writes to its standard output is not the report's.
    HostileRun noisy({command, hostileModule, "--json"}, directory, {"stdout_noise"});
    EXPECT_EQ(noisy.wait(), 0) << noisy.err;
    EXPECT_EQ(noisy.out.find("hostile module"), std::string::npos);
    EXPECT_EQ(noisy.out.rfind("{", 0), 0u) << noisy.out;
    EXPECT_EQ(leftBehind(directory), std::vector<pid_t>{});
  }
}

}  // namespace
