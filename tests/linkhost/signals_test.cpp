// linkhost ended from outside and by its children: every ending signal
// mid-render and while gnuplot draws, a module stuck in its code, a gnuplot
// that hangs or leaves half a picture, and a standard output whose reader
// went away. Each run must end as it says, and leave no temporary file and
// no child behind.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testing/png_writer.h"
#include "tests/linkhost/sound_files.h"
#include "tests/linkhost/work_directory.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Polls `condition` until it holds or `limit` has passed: the limits are
// generous, for shared and noisy machines; nothing here times a run.
bool eventually(const std::function<bool()>& condition,
                std::chrono::seconds limit = 60s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// A process that no longer runs: gone, or a zombie nobody has reaped yet.
bool hasEnded(pid_t pid) {
  if (kill(pid, 0) != 0) return errno == ESRCH;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  const std::size_t close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

// linkhost started in the background, so a test can signal it while it runs.
struct LaunchSettings {
  std::string pathPrefix;             // put first on PATH, if not empty
  long fileSizeLimit = -1;            // RLIMIT_FSIZE in bytes, with SIGXFSZ ignored
  bool closedStandardOutput = false;  // a pipe whose reader has gone
};

class Launched {
 public:
  Launched(const std::vector<std::string>& arguments, const std::string& directory,
           const LaunchSettings& settings = {})
      : directory(directory) {
    int toReader[2] = {-1, -1};
    if (settings.closedStandardOutput && pipe(toReader) != 0) std::abort();
    std::vector<std::string> all = {LINKHOST_PATH};
    all.insert(all.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& argument : all) argv.push_back(argument.data());
    argv.push_back(nullptr);
    const std::string path =
        settings.pathPrefix.empty()
            ? std::string(std::getenv("PATH") != nullptr ? std::getenv("PATH") : "")
            : settings.pathPrefix + ":" + std::getenv("PATH");
    const std::string outPath = directory + "/.stdout";
    const std::string errPath = directory + "/.stderr";
    pid = fork();
    if (pid == 0) {
      if (chdir(directory.c_str()) != 0) _exit(126);
      setenv("PATH", path.c_str(), 1);
      const int in = open("/dev/null", O_RDONLY);
      dup2(in, 0);
      if (settings.closedStandardOutput) {
        close(toReader[0]);
        dup2(toReader[1], 1);
      } else {
        dup2(open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 1);
      }
      dup2(open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 2);
      if (settings.fileSizeLimit >= 0) {
        signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{rlim_t(settings.fileSizeLimit),
                           rlim_t(settings.fileSizeLimit)};
        setrlimit(RLIMIT_FSIZE, &limit);
      }
      execv(argv[0], argv.data());
      _exit(127);
    }
    if (settings.closedStandardOutput) {
      close(toReader[0]);
      close(toReader[1]);
    }
  }
  ~Launched() {
    if (!waited && pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }

  // The exit status (128 + the signal for a killed run), or -1 if it had
  // not ended within the limit; it is then killed.
  int wait(std::chrono::seconds limit = 60s) {
    int status = 0;
    const bool ended =
        eventually([&] { return waitpid(pid, &status, WNOHANG) == pid; }, limit);
    waited = true;
    if (!ended) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
      return -1;
    }
    out = contents(directory + "/.stdout");
    err = contents(directory + "/.stderr");
    fs::remove(directory + "/.stdout");
    fs::remove(directory + "/.stderr");
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  // linkhost's children now.
  std::vector<pid_t> children() const {
    std::vector<pid_t> found;
    for (const auto& entry : fs::directory_iterator("/proc")) {
      const std::string name = entry.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::ifstream stat(entry.path() / "stat");
      std::string line;
      std::getline(stat, line);
      const std::size_t close = line.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream rest(line.substr(close + 2));
      char state = 0;
      pid_t parent = 0;
      rest >> state >> parent;
      if (parent == pid) found.push_back(std::stoi(name));
    }
    return found;
  }

  pid_t pid = -1;
  std::string out;
  std::string err;

 private:
  std::string directory;
  bool waited = false;
};

class Signals : public InWorkDirectory {
 protected:
  void SetUp() override {
    InWorkDirectory::SetUp();
    fs::create_directory(path("bin"));
  }

  bool hasTemporaryFile() const {
    for (const std::string& name : entries())
      if (name.find(".linkhost-") != std::string::npos) return true;
    return false;
  }

  // A gnuplot first on PATH that runs `body` as a shell script; it finds its
  // own directory as $here.
  void fakeGnuplot(const std::string& body) {
    const std::string script = path("bin/gnuplot");
    writeText(script, "#!/bin/sh\nhere=$(dirname \"$0\")\n" + body + "\n");
    fs::permissions(script, fs::perms::owner_all);
  }
};

const std::string kept = "an earlier file that must survive";

struct EndingSignal {
  int number;
  const char* name;
};
const EndingSignal endingSignals[] = {
    {SIGHUP, "SIGHUP"}, {SIGINT, "SIGINT"}, {SIGTERM, "SIGTERM"}, {SIGQUIT, "SIGQUIT"}};

TEST_F(Signals, EveryEndingSignalMidRenderRemovesTheTemporaryFileAndExits128PlusIt) {
  // Each block takes the slow module at least 20 ms per link: seconds of
  // render, however fast the machine.
  writeSound(path("in.wav"), noiseWithOffset(44100, 2, 0.5, 0.1, 11));
  for (const EndingSignal& ending : endingSignals) {
    SCOPED_TRACE(ending.name);
    writeText(path("out.wav"), kept);
    const std::vector<std::string> before = entries();
    Launched run({"render", "in.wav", "-o", "out.wav", "--frames", "64", "--quiet", "-m",
                  SLOW_MODULE_PATH},
                 directory);
    ASSERT_TRUE(eventually([&] { return hasTemporaryFile(); }));
    kill(run.pid, ending.number);
    EXPECT_EQ(run.wait(), 128 + ending.number);
    EXPECT_EQ(run.err, "linkhost: interrupted; out.wav was not written\n");
    EXPECT_EQ(contents(path("out.wav")), kept);
    EXPECT_EQ(entries(), before);
  }
}

TEST_F(Signals, EveryEndingSignalWhileGnuplotDrawsEndsItAndLeavesNothing) {
  // gnuplot takes the script, says it started, and draws for ever.
  fakeGnuplot(
      "cat > \"$here/script.gp\"\n"
      "echo $$ > \"$here/started\"\n"
      "exec sleep 300");
  writeSound(path("in.wav"), noiseWithOffset(1000, 2, 0.5, 0.1, 12));
  LaunchSettings settings;
  settings.pathPrefix = path("bin");
  for (const EndingSignal& ending : endingSignals) {
    SCOPED_TRACE(ending.name);
    writeText(path("out.wav"), kept);
    writeText(path("plot.png"), kept);
    fs::remove(path("bin/started"));
    const std::vector<std::string> before = entries();
    Launched run({"render", "in.wav", "-o", "out.wav", "--plot", "plot.png", "--quiet"},
                 directory, settings);
    ASSERT_TRUE(eventually([&] { return !contents(path("bin/started")).empty(); }));
    const std::vector<pid_t> children = run.children();
    ASSERT_EQ(children.size(), 1u);
    kill(run.pid, ending.number);
    EXPECT_EQ(run.wait(), 128 + ending.number);
    EXPECT_EQ(run.err, "linkhost: interrupted; out.wav was not written\n");
    EXPECT_TRUE(hasEnded(children[0])) << "gnuplot still runs";
    EXPECT_EQ(contents(path("out.wav")), kept);
    EXPECT_EQ(contents(path("plot.png")), kept);
    EXPECT_EQ(entries(), before);
  }
}

TEST_F(Signals, AnInterruptEndsARunStuckInsideANativeModule) {
  // The module never returns from its third block; it runs in a process of
  // its own, which the interrupt ends with the run.
  writeSound(path("in.wav"), noiseWithOffset(2000, 2, 0.5, 0.1, 13));
  writeText(path("out.wav"), kept);
  const std::vector<std::string> before = entries();
  Launched run({"render", "in.wav", "-o", "out.wav", "--frames", "100", "--quiet", "-m",
                HANGING_MODULE_PATH},
               directory);
  ASSERT_TRUE(eventually([&] { return fs::exists(path("stuck-in-the-module")); }));
  fs::remove(path("stuck-in-the-module"));
  kill(run.pid, SIGINT);
  EXPECT_EQ(run.wait(), 130);
  EXPECT_EQ(run.err, "linkhost: interrupted; out.wav was not written\n");
  EXPECT_EQ(contents(path("out.wav")), kept);
  EXPECT_EQ(entries(), before);
}

bool onPath(const std::string& program) {
  std::istringstream path(std::getenv("PATH") != nullptr ? std::getenv("PATH") : "");
  for (std::string directory; std::getline(path, directory, ':');)
    if (!directory.empty() && access((directory + "/" + program).c_str(), X_OK) == 0)
      return true;
  return false;
}

// A picture a PNG reader accepts, to hand out whole or spoiled.
std::string wholePng(const std::string& where) {
  std::vector<std::uint32_t> pixels(64 * 64);
  for (std::size_t i = 0; i < pixels.size(); ++i)
    pixels[i] = std::uint32_t(i * 2654435761u);
  EXPECT_TRUE(writePng(where, 64, 64, pixels));
  return contents(where);
}

TEST_F(Signals, AGnuplotThatFailsHangsOrLeavesHalfAPictureIsOneLineAndLosesNothing) {
  const std::string picture = wholePng(path("bin/picture.png"));
  std::string damaged = picture;
  damaged[50] = char(damaged[50] ^ 0x55);  // inside the image data
  writeText(path("bin/damaged.png"), damaged);
  writeSound(path("in.wav"), noiseWithOffset(1000, 2, 0.5, 0.1, 14));
  const std::string takesScript = "cat > \"$here/script.gp\"\n";
  // Only the gnuplots that hang are given a short limit: the others must
  // come to their own end, however slowly a loaded machine runs them.
  const std::string hangsFor = "1";
  struct Case {
    const char* what;
    std::string gnuplot;
    std::string reason;         // a part of the one line
    std::string limit = "120";  // --timeout
  };
  const Case cases[] = {
      {"exits 0 with the picture cut short",
       takesScript + "head -c " + std::to_string(picture.size() / 2) +
           " \"$here/picture.png\"",
       "gnuplot could not draw plot.png: the PNG it wrote is cut short after " +
           std::to_string(picture.size() / 2) + " bytes"},
      {"exits 0 having written nothing", takesScript,
       "gnuplot could not draw plot.png: it wrote nothing"},
      {"exits 0 with text", takesScript + "echo 'set terminal: unknown'",
       "gnuplot could not draw plot.png: what it wrote is not a PNG"},
      {"exits 0 with a damaged picture", takesScript + "cat \"$here/damaged.png\"",
       "gnuplot could not draw plot.png: the PNG it wrote is damaged at byte 33"},
      {"draws the whole picture and exits 1",
       takesScript + "cat \"$here/picture.png\"; echo 'line 9: no font' >&2; exit 1",
       "gnuplot could not draw plot.png: exited with status 1: line 9: no font"},
      {"takes the script and never ends", takesScript + "exec sleep 300",
       "gnuplot did not finish drawing plot.png within 1 s and was killed "
       "(--timeout SECONDS allows longer)",
       hangsFor},
      {"never reads the script", "exec sleep 300", "within 1 s and was killed", hangsFor},
  };
  LaunchSettings settings;
  settings.pathPrefix = path("bin");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fakeGnuplot(c.gnuplot);
    writeText(path("out.wav"), kept);
    writeText(path("plot.png"), kept);
    const std::vector<std::string> before = entries();
    Launched run({"render", "in.wav", "-o", "out.wav", "--plot", "plot.png", "--quiet",
                  "--timeout", c.limit},
                 directory, settings);
    EXPECT_EQ(run.wait(), 1);
    EXPECT_EQ(run.err.rfind("linkhost: ", 0), 0u) << run.err;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    EXPECT_NE(run.err.find(c.reason), std::string::npos) << run.err;
    EXPECT_EQ(contents(path("out.wav")), kept);
    EXPECT_EQ(contents(path("plot.png")), kept);
    EXPECT_EQ(entries(), before);
  }

  // The same gnuplot drawing the whole picture succeeds.
  fakeGnuplot(takesScript + "cat \"$here/picture.png\"");
  Launched run({"render", "in.wav", "-o", "out.wav", "--plot", "plot.png", "--quiet"},
               directory, settings);
  EXPECT_EQ(run.wait(), 0) << run.err;
  EXPECT_EQ(contents(path("plot.png")), picture);
}

TEST_F(Signals, GnuplotOnAFullDiskIsAFailureThatKeepsTheOldFiles) {
  if (!onPath("gnuplot")) GTEST_SKIP() << "no gnuplot on PATH";
  // The sound file fits under the limit, the picture does not.
  Sound input = noiseWithOffset(2000, 2, 0.5, 0.1, 15);
  input.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  writeSound(path("in.wav"), input);
  writeText(path("out.wav"), kept);
  writeText(path("plot.png"), kept);
  const std::vector<std::string> before = entries();
  LaunchSettings settings;
  settings.fileSizeLimit = 16384;
  Launched run({"render", "in.wav", "-o", "out.wav", "--sample-format", "pcm16", "--plot",
                "plot.png", "--quiet"},
               directory, settings);
  EXPECT_EQ(run.wait(), 1);
  EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
  EXPECT_NE(run.err.find("linkhost: gnuplot could not draw plot.png: "),
            std::string::npos)
      << run.err;
  EXPECT_EQ(contents(path("out.wav")), kept);
  EXPECT_EQ(contents(path("plot.png")), kept);
  EXPECT_EQ(entries(), before);
}

TEST_F(Signals, AStandardOutputWhoseReaderWentAwayEndsTheRunAsSigpipeWould) {
  LaunchSettings settings;
  settings.closedStandardOutput = true;
  for (const std::vector<std::string>& arguments :
       {std::vector<std::string>{"info", "--json"}, std::vector<std::string>{"info"}}) {
    SCOPED_TRACE(arguments.back());
    Launched run(arguments, directory, settings);
    EXPECT_EQ(run.wait(), 128 + SIGPIPE);
    EXPECT_EQ(run.err, "");
  }
}

TEST_F(Signals, TimeoutTakesAPositiveNumberOfSeconds) {
  for (const char* value : {"0", "-1", "x", "2s", "nan", "100000"}) {
    SCOPED_TRACE(value);
    Launched run({"info", "--timeout", value}, directory);
    EXPECT_EQ(run.wait(), 2);
    EXPECT_NE(
        run.err.find("--timeout takes a number of seconds from 0.001 to 86400, not \"" +
                     std::string(value) + "\""),
        std::string::npos)
        << run.err;
  }
  Launched run({"info", "--timeout", "0.5", "--json"}, directory);
  EXPECT_EQ(run.wait(), 0) << run.err;
  Launched help({"render", "--help"}, directory);
  EXPECT_EQ(help.wait(), 0);
  EXPECT_NE(help.out.find("--timeout SECONDS"), std::string::npos);
}

}  // namespace
