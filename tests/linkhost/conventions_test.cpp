// What a user of command-line tools expects of linkhost: --version, short
// flags bundled and values given either way, the nearest name for a
// mistyped option, colour only where it is wanted, progress on a terminal,
// JSON that keeps a name's bytes, and - for standard input and output in
// one run.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "project_version.h"
#include "tests/linkhost/sound_files.h"
#include "tests/linkhost/work_directory.h"

// POSIX leaves this declaration to the program. The test's own environment is the base of what
// each run gets.
extern char** environ;

namespace fs = std::filesystem;

namespace {

// Everything a descriptor delivers until its other end is gone (a pipe's
// writers, a terminal's last user), read on a thread of its own.
class Reader {
 public:
  // The thread starts in the body, not in the initializer list, because its lambda uses source and
  // bytes, which must both exist by then.
  explicit Reader(int descriptor) : source(descriptor) {
    thread = std::thread([this] {
      char buffer[65536];
      for (;;) {
        const ssize_t got = read(source, buffer, sizeof buffer);
        // Zero is the end of a pipe. An interrupted read (EINTR) is tried again, and any other
        // error ends the thread.
        if (got > 0)
          bytes.append(buffer, std::size_t(got));
        else if (got == 0 || errno != EINTR)
          return;  // a terminal ends with EIO
      }
    });
  }
  // Destroying a joinable thread would terminate the test program, so a Reader nobody finished is
  // joined here.
  ~Reader() { finish(); }
  // Blocks until every descriptor of the other end is closed, so the caller must have closed its
  // own copy first. The join also makes the thread's last append visible before bytes is returned.
  // A second call, such as the destructor's, finds nothing to join and does not close source
  // again.
  const std::string& finish() {
    if (thread.joinable()) {
      thread.join();
      close(source);
    }
    return bytes;
  }

 private:
  // Owned by the Reader, and closed in finish() only after the thread has stopped reading it.
  int source;
  std::string bytes;
  std::thread thread;
};

// Where a run's standard streams go and what its environment changes.
struct Invocation {
  // Without the program's own path, which linkhost() puts in front.
  std::vector<std::string> arguments;
  std::map<std::string, std::optional<std::string>> environment;  // nullopt: unset
  std::optional<std::string> input;  // through a pipe; else nothing to read
  bool outputOnTerminal = false;
  bool errorOnTerminal = false;
};

// The status is the exit code, or 128 plus the signal's number for a run a signal ended (SIGKILL,
// 9, gives 137). It stays -1 when the run could not be started.
struct Result {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs happen inside the fixture's directory, so a bare name in the arguments and path() of that
// name in a test mean the same file.
class Conventions : public InWorkDirectory {
 protected:
  // Runs the program once, to its end. The child gets one end of three pipes or terminals, while
  // two Readers and a writer thread serve the other ends during the wait. They must work at the
  // same time: a child blocks on a full pipe nobody empties, and would then never exit.
  Result linkhost(const Invocation& run) {
    std::vector<std::string> arguments = run.arguments;
    arguments.insert(arguments.begin(), LINKHOST_PATH);
    // These pointers lead into the strings of arguments, which must not change or move until the
    // spawn. The same holds for envp and environment below.
    std::vector<char*> argv;
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
      const std::string variable = *entry;
      // Whole names are compared, up to the first '=', so a change to TERM leaves a variable such
      // as TERMINFO alone. Inherited variables that the run changes are dropped here and added
      // back below if they have a value.
      if (run.environment.count(variable.substr(0, variable.find('='))) == 0)
        environment.push_back(variable);
    }
    // An empty string still adds the variable, as "NO_COLOR=", which differs from nullopt, where
    // it stays absent.
    for (const auto& [name, value] : run.environment)
      if (value) environment.push_back(name + "=" + *value);
    std::vector<char*> envp;
    for (std::string& variable : environment) envp.push_back(variable.data());
    envp.push_back(nullptr);

    // [0] read by the test, [1] the run's end.
    auto pipeEnds = [](int ends[2]) { EXPECT_EQ(pipe2(ends, O_CLOEXEC), 0); };
    auto terminalEnds = [](int ends[2]) {
      EXPECT_EQ(openpty(&ends[0], &ends[1], nullptr, nullptr, nullptr), 0);
      // openpty has no argument for close-on-exec, so the flag is set on both ends afterwards, as
      // O_CLOEXEC does for the pipes.
      fcntl(ends[0], F_SETFD, FD_CLOEXEC);
      fcntl(ends[1], F_SETFD, FD_CLOEXEC);
    };
    int in[2], out[2], err[2];
    pipeEnds(in);
    run.outputOnTerminal ? terminalEnds(out) : pipeEnds(out);
    run.errorOnTerminal ? terminalEnds(err) : pipeEnds(err);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The copies made by dup2 do not keep close-on-exec, so the child starts with 0, 1 and 2 and
    // none of the original ends. If it inherited in[1], it would be a writer of its own input and
    // never see the end of it.
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    char previous[4096];
    Result result;
    // The child starts in the caller's current directory, so the test process moves there for the
    // spawn and back right after. The move affects the whole process, which is why it comes before
    // this run's threads start.
    if (getcwd(previous, sizeof previous) == nullptr || chdir(directory.c_str()) != 0)
      return result;
    pid_t pid = -1;
    // posix_spawn returns an error number instead of setting errno; pid has a meaning only when
    // that number is 0.
    const int started =
        posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    // In the wrong directory, relative paths of later tests would lead elsewhere, so the program
    // ends instead.
    if (chdir(previous) != 0) std::abort();
    posix_spawn_file_actions_destroy(&actions);
    // The child has its own copies by now. An out[1] or err[1] left open here would count as a
    // live writer, and finish() would wait for ever.
    for (int end : {in[0], out[1], err[1]}) close(end);
    Reader outReader(out[0]);
    Reader errReader(err[0]);
    // Input larger than the pipe holds blocks write until the child reads, hence a thread of its
    // own. Without input the loop does not run and the child finds the end at once.
    std::thread writer([end = in[1], input = run.input.value_or("")] {
      for (std::size_t sent = 0; sent < input.size();) {
        const ssize_t done = write(end, input.data() + sent, input.size() - sent);
        if (done <= 0 && errno != EINTR) break;
        if (done > 0) sent += std::size_t(done);
      }
      // This close is what ends the child's standard input; a render that reads "-" would
      // otherwise wait for more.
      close(end);
    });
    int status = 0;
    if (started == 0)
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    writer.join();
    result.out = outReader.finish();
    result.err = errReader.finish();
    if (started == 0)
      result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
  }

  // The plain case: both outputs through pipes, the environment as the test has it, and an empty
  // standard input.
  Result linkhost(const std::vector<std::string>& arguments) {
    Invocation run;
    run.arguments = arguments;
    return linkhost(run);
  }
};

// The false turns exceptions off, so text that is not JSON fails the test with that text shown and
// comes back as a discarded value.
nlohmann::json parsed(const std::string& text) {
  nlohmann::json json = nlohmann::json::parse(text, nullptr, false);
  EXPECT_FALSE(json.is_discarded()) << text;
  return json;
}

TEST_F(Conventions, VersionPrintsTheProjectsVersion) {
  for (const char* spelling : {"--version", "-V"}) {
    SCOPED_TRACE(spelling);
    const Result result = linkhost({spelling});
    EXPECT_EQ(result.status, 0);
    // The literals join at compile time, so the expected text follows project_version.h without an
    // edit here.
    EXPECT_EQ(result.out, "linkhost " ZELM_PROJECT_VERSION "\n");
    EXPECT_EQ(result.err, "");
  }
}

TEST_F(Conventions, ShortFlagsBundleAndValuesComeEitherWay) {
  writeSound(path("in.wav"), noiseWithOffset(300, 2, 0.5, 0.0, 21));
  // A name that looks like a bundle of short flags, for the case with "--" below.
  writeSound(path("-dash.wav"), noiseWithOffset(300, 2, 0.5, 0.0, 22));
  struct Case {
    std::vector<std::string> arguments;
    std::string output;
    int format;
  };
  const int wav = SF_FORMAT_WAV | SF_FORMAT_DOUBLE;
  // In -qob.wav, q takes no value, so o is read as the next flag; o takes one, so the rest, b.wav,
  // is its value. In -qo the value is the next argument.
  const Case cases[] = {
      {{"in.wav", "-qo", "a.wav"}, "a.wav", wav},
      {{"in.wav", "-qob.wav"}, "b.wav", wav},
      {{"-qt", "au", "in.wav", "-o", "c.data"},
       "c.data",
       SF_FORMAT_AU | SF_FORMAT_DOUBLE},
      {{"-qm", NATIVE_MODULE_PATH, "in.wav", "-o", "d.wav"}, "d.wav", wav},
      {{"--output=e.wav", "in.wav", "--quiet", "--frames=17"}, "e.wav", wav},
      {{"--output", "f.wav", "in.wav", "-q", "--sample-format", "pcm16"},
       "f.wav",
       SF_FORMAT_WAV | SF_FORMAT_PCM_16},
      // "--" ends the options: what follows is an input, whatever it looks like.
      {{"-qo", "g.wav", "--", "-dash.wav"}, "g.wav", wav},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    std::vector<std::string> arguments = {"render"};
    arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
    const Result result = linkhost(arguments);
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "");  // quiet
    Sound output;
    ASSERT_TRUE(readSound(path(c.output), output));
    EXPECT_EQ(output.format, c.format);
    // The length stays that of the input with --frames=17 too, although 17 does not divide 300 (17
    // × 17 = 289, 11 left over).
    EXPECT_EQ(output.frames(), 300u);
  }
}

TEST_F(Conventions, AMistypedOptionOrCommandIsAnsweredWithTheNearestName) {
  struct Case {
    std::vector<std::string> arguments;
    std::string line;
  };
  // A name is looked up without its value, so --frame=4 is reported as --frame. Where no known
  // name is near, as with --loud, the message points to the help. Of -qx only x is reported, since
  // q is known.
  const Case cases[] = {
      {{"render", "--plto", "p.png"}, "unknown option --plto; did you mean --plot?"},
      {{"render", "--dc-filtre"},
       "unknown option --dc-filtre; did you mean --dc-filter?"},
      {{"render", "--frame=4"}, "unknown option --frame; did you mean --frames?"},
      // A long option is spelled whole.
      {{"render", "--plo", "p.png"}, "unknown option --plo; did you mean --plot?"},
      {{"info", "--jsno"}, "unknown option --jsno; did you mean --json?"},
      {{"validate", "--seeed", "3", "m.so"},
       "unknown option --seeed; did you mean --seed?"},
      {{"render", "--loud"}, "unknown option --loud (linkhost render --help lists them)"},
      {{"render", "-qx"}, "unknown option -x (linkhost render --help lists them)"},
      {{"render", "--mute=yes"}, "--mute takes no value"},
      {{"render", "-o"}, "-o needs a value"},
      {{"render", "--color"}, "--color needs a value"},
      {{"render", "--color=sometimes"},
       "--color takes auto, always or never, not \"sometimes\""},
      {{"rendr"}, "unknown command \"rendr\"; did you mean render?"},
      {{"inof"}, "unknown command \"inof\"; did you mean info?"},
  };
  for (const Case& c : cases) {
    // Names the case by its second argument, or by its only one: 1 % 2 is 1, and 1 % 1 is 0.
    SCOPED_TRACE(c.arguments[1 % c.arguments.size()]);
    const Result result = linkhost(c.arguments);
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.err, "linkhost: " + c.line + "\n");
    EXPECT_EQ(result.out, "");
  }
  // No refused command may leave a file behind, not even the p.png that two of them name.
  EXPECT_EQ(entries(), std::vector<std::string>{});
}

TEST_F(Conventions, ColourOnlyOnATerminalThatTakesItUnlessAskedFor) {
  struct Case {
    const char* what;
    bool terminal;
    std::map<std::string, std::optional<std::string>> environment;
    std::vector<std::string> options;
    bool coloured;
  };
  const std::optional<std::string> unset;
  // An empty NO_COLOR counts as unset, and --color=always wins over NO_COLOR, a dumb terminal and
  // a pipe. Cases that do not list NO_COLOR inherit the test's own; there the option or the pipe
  // decides, so its value does not matter.
  const Case cases[] = {
      {"a terminal", true, {{"TERM", "xterm"}, {"NO_COLOR", unset}}, {}, true},
      {"NO_COLOR", true, {{"TERM", "xterm"}, {"NO_COLOR", "1"}}, {}, false},
      {"NO_COLOR empty", true, {{"TERM", "xterm"}, {"NO_COLOR", ""}}, {}, true},
      {"TERM=dumb", true, {{"TERM", "dumb"}, {"NO_COLOR", unset}}, {}, false},
      {"no TERM", true, {{"TERM", unset}, {"NO_COLOR", unset}}, {}, false},
      {"--color=never", true, {{"TERM", "xterm"}}, {"--color=never"}, false},
      {"a pipe", false, {{"TERM", "xterm"}, {"NO_COLOR", unset}}, {}, false},
      {"--color=auto", false, {{"TERM", "xterm"}}, {"--color", "auto"}, false},
      {"--color=always", false, {{"TERM", "dumb"}}, {"--color=always"}, true},
      {"--color=always over NO_COLOR",
       false,
       {{"NO_COLOR", "1"}},
       {"--color=always"},
       true},
  };
  // With -v validate names each passing check, which the search for the pass line below relies on;
  // without it a pass is reported by group.
  const std::vector<std::vector<std::string>> commands = {
      {"info", NATIVE_MODULE_PATH},
      {"validate", NATIVE_MODULE_PATH, "--only", "handler.type-name", "-v"},
  };
  for (const Case& c : cases)
    for (const auto& command : commands) {
      SCOPED_TRACE(std::string(c.what) + ", " + command[0]);
      Invocation run;
      run.arguments = command;
      run.arguments.insert(run.arguments.end(), c.options.begin(), c.options.end());
      run.environment = c.environment;
      run.outputOnTerminal = c.terminal;
      const Result result = linkhost(run);
      ASSERT_EQ(result.status, 0) << result.err;
      EXPECT_EQ(result.out.find("\x1b[") != std::string::npos, c.coloured) << result.out;
      if (command[0] == "validate") {
        // 32 is green and 0 resets, so only the word is coloured. The text searched for stops
        // before the line's end, because a terminal turns "\n" into "\r\n".
        EXPECT_NE(result.out.find(c.coloured ? "\x1b[32mpass\x1b[0m  handler.type-name"
                                             : "pass  handler.type-name"),
                  std::string::npos)
            << result.out;
      }
    }
}

TEST_F(Conventions, JsonKeepsTheBytesOfANonAsciiName) {
  struct Case {
    std::string name;
    std::string read;  // what a JSON reader gets
  };
  // JSON text is UTF-8, so a byte that is not part of a valid sequence cannot be copied as it is.
  // In the last name the first 0xc3 is followed by '-', no continuation byte, and becomes U+00C3,
  // while 0xc3 0xa9 stays é.
  const Case cases[] = {
      {"café.wav", "café.wav"},
      {"日本語 テスト.wav", "日本語 テスト.wav"},
      {"tab\there \"quoted\" \\.wav", "tab\there \"quoted\" \\.wav"},
      // Not UTF-8: the Latin-1 "été", each byte the character of its value.
      {"\xe9t\xe9.wav", "été.wav"},
      // A UTF-8 sequence cut short, then a whole one.
      {"\xc3-\xc3\xa9.wav", "Ã-é.wav"},
  };
  // The link gives the module a non-ASCII name without a copy. Both commands must report the name
  // they were given, not the link's target.
  fs::create_symlink(NATIVE_MODULE_PATH, path("módulo.so"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.read);
    writeSound(path(c.name), noiseWithOffset(100, 2, 0.5, 0.0, 23));
    const Result render = linkhost({"render", c.name, "-o", "out-" + c.name, "--json"});
    ASSERT_EQ(render.status, 0) << render.err;
    const nlohmann::json summary = parsed(render.out);
    EXPECT_EQ(summary["output"]["name"], "out-" + c.read);
    EXPECT_EQ(summary["inputs"][0]["name"], c.read);
  }
  const Result info = linkhost({"info", "--json", "módulo.so"});
  ASSERT_EQ(info.status, 0) << info.err;
  EXPECT_EQ(parsed(info.out)["module"], "módulo.so");
  const Result validate =
      linkhost({"validate", "módulo.so", "--only", "handler.type-name", "--json"});
  ASSERT_EQ(validate.status, 0) << validate.err;
  EXPECT_EQ(parsed(validate.out)["module"], "módulo.so");
}

// -q, --json and --json-file mean one thing on every command: -q leaves
// standard error to errors and standard output to what was asked for,
// --json makes standard output one JSON document and nothing else, and
// --json-file writes that document to a file beside the usual output.
TEST_F(Conventions, EveryCommandTakesQuietJsonAndAJsonFile) {
  writeSound(path("in.wav"), noiseWithOffset(500, 2, 0.5, 0.0, 24));
  struct Case {
    std::vector<std::string> command;
    std::string textMark;  // a part of the command's text report
    std::string jsonKey;   // a key of its JSON document
    // What -q leaves on standard output: nothing, but validate's summary.
    std::string quietOutput;
  };
  // The 20 is the number of handler checks: adding or removing one means changing it here and in
  // the progress test's 0/20.
  const Case cases[] = {
      {{"info", NATIVE_MODULE_PATH}, "Set Properties...", "link_menu", ""},
      {{"render", "in.wav", "-o", "out.wav"}, "output:  out.wav", "output", ""},
      {{"response", NATIVE_MODULE_PATH}, "-3 dB frequency", "cutoff_hz", ""},
      {{"validate", NATIVE_MODULE_PATH, "--only", "handler.*"},
       "pass  handler (",
       "checks",
       "20 passed, 0 failed, 0 crashed, 0 timed out, 0 skipped: " NATIVE_MODULE_PATH
       " keeps the contract\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command[0]);
    const auto run = [&](std::vector<std::string> options) {
      std::vector<std::string> arguments = c.command;
      arguments.insert(arguments.end(), options.begin(), options.end());
      Invocation invocation;
      invocation.arguments = arguments;
      // A terminal would show render's progress, which -q leaves out.
      invocation.errorOnTerminal = true;
      invocation.environment = {{"TERM", "xterm"}};
      return linkhost(invocation);
    };
    const Result quiet = run({"-q"});
    ASSERT_EQ(quiet.status, 0) << quiet.err;
    EXPECT_EQ(quiet.out, c.quietOutput);
    EXPECT_EQ(quiet.err, "");

    // With -q beside it no progress reaches the terminal, so standard error can be compared with
    // nothing.
    const Result json = run({"--json", "-q"});
    ASSERT_EQ(json.status, 0) << json.err;
    EXPECT_EQ(json.err, "");
    EXPECT_TRUE(parsed(json.out).contains(c.jsonKey)) << json.out;

    // Without this, the report of the previous command could pass for this one's.
    fs::remove(path("report.json"));
    const Result file = run({"--json-file", "report.json"});
    ASSERT_EQ(file.status, 0) << file.err;
    EXPECT_NE(file.out.find(c.textMark), std::string::npos) << file.out;
    EXPECT_TRUE(parsed(contents(path("report.json"))).contains(c.jsonKey));

    // Replaced only when whole: a name that cannot take the file fails
    // before the work and leaves what was there.
    fs::create_directory(path("taken.json"));
    // A file cannot replace a directory, so the run fails with 1, not with the 2 of a usage error,
    // and with a single line on standard error.
    const Result refused = run({"--json-file", "taken.json"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(std::count(refused.err.begin(), refused.err.end(), '\n'), 1) << refused.err;
    // This removes only an empty directory, and throws if the refused run put something into it.
    fs::remove(path("taken.json"));
  }
}

// A quiet validation prints its failures, each with its detail, and the
// summary line on standard output; standard error stays empty.
TEST_F(Conventions, AQuietValidationPrintsItsFailuresAndTheSummary) {
  const Result result =
      linkhost({"validate", std::string(PATCHED_MODULE_DIR) + "/patched_wrong_colour.so",
                "--only", "handler.*", "-q"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "");
  // regex_match has to cover the whole output, so an extra line, such as a passing check, fails
  // the test where a search would let it through.
  EXPECT_TRUE(std::regex_match(
      result.out, std::regex("fail  handler\\.colour: expected 0x00800000, got [^\n]+\n"
                             "[0-9]+ passed, 1 failed, 0 crashed, 0 timed out, 0 "
                             "skipped: [^\n]+ does not keep "
                             "the contract\n")))
      << result.out;
}

TEST_F(Conventions, StandardInputThroughToStandardOutput) {
  const Sound input = noiseWithOffset(3000, 2, 0.5, 0.25, 25);
  writeSound(path("in.wav"), input);
  Invocation run;
  // Standard output has no file extension to take the type from, so the case names it with -t.
  run.arguments = {"render", "-", "-o", "-", "-t", "au", "--json-file", "summary.json"};
  run.input = contents(path("in.wav"));
  // With the file gone the samples can come only through the pipe, and the list of entries at the
  // end holds nothing but results.
  fs::remove(path("in.wav"));
  const Result result = linkhost(run);
  ASSERT_EQ(result.status, 0) << result.err;
  writeText(path("out.au"), result.out);
  Sound output;
  ASSERT_TRUE(readSound(path("out.au"), output));
  // The comparison is exact: 64-bit floats carry the samples through both files without rounding,
  // so a single altered value fails.
  EXPECT_EQ(output.samples, input.samples);
  // The text summary goes where the sound does not, the JSON to its file.
  EXPECT_NE(
      result.err.find("output:  - (AU, 64-bit float, stereo, 44100 Hz, 3000 frames"),
      std::string::npos)
      << result.err;
  EXPECT_EQ(parsed(contents(path("summary.json")))["output"]["duration_frames"], 3000);
  // The sound went to standard output, so the run itself may leave only summary.json, with no
  // temporary file beside it; out.au was written by the test.
  EXPECT_EQ(entries(), (std::vector<std::string>{"out.au", "summary.json"}));
}

TEST_F(Conventions, ProgressOnATerminalShowsTimeTakenTimeLeftAndSpeed) {
  // 20 ms a block in the slow module: more than a second, however fast.
  writeSound(path("in.wav"), noiseWithOffset(256 * 30, 2, 0.5, 0.0, 26));
  struct Case {
    const char* what;
    bool terminal;
    bool quiet;
  };
  for (const Case c : {Case{"a terminal", true, false}, Case{"a pipe", false, false},
                       Case{"a terminal, -q", true, true}}) {
    SCOPED_TRACE(c.what);
    Invocation run;
    run.arguments = {"render", "in.wav", "-o", "out.wav", "-m", SLOW_MODULE_PATH};
    if (c.quiet) run.arguments.push_back("-q");
    run.environment = {{"TERM", "xterm"}};
    run.errorOnTerminal = c.terminal;
    const Result result = linkhost(run);
    ASSERT_EQ(result.status, 0) << result.err;
    // Each redraw starts with "\r" and a bar of 20 marks. The time left may be made of dashes as
    // well as digits.
    const std::regex line(
        "\rrendering \\[[#.]{20}\\] +[0-9]+%  [0-9:]+ elapsed, [-:0-9]+ left, "
        "[0-9]+\\.[0-9]x real time");
    // A search, not a match, since the line is drawn again and again and other text may stand
    // around it.
    EXPECT_EQ(std::regex_search(result.err, line), c.terminal && !c.quiet) << result.err;
    // Only the quiet run must leave standard error empty; for the pipe just the missing progress
    // line is checked.
    if (c.quiet) {
      EXPECT_EQ(result.err, "");
    }
  }
}

// A validation on a terminal shows the group it runs and the checks done,
// rewritten in place and wiped before the report; a pipe, -q and --json
// never see it.
TEST_F(Conventions, ValidationProgressShowsOnlyOnATerminal) {
  struct Case {
    const char* what;
    bool terminal;
    const char* option;
  };
  for (const Case c :
       {Case{"a terminal", true, "-v"}, Case{"a pipe", false, "-v"},
        Case{"a terminal, -q", true, "-q"}, Case{"a terminal, --json", true, "--json"}}) {
    SCOPED_TRACE(c.what);
    Invocation run;
    run.arguments = {"validate", NATIVE_MODULE_PATH, "--only", "handler*", c.option};
    run.environment = {{"TERM", "xterm"}};
    run.errorOnTerminal = c.terminal;
    const Result result = linkhost(run);
    ASSERT_EQ(result.status, 0) << result.err;
    // 0/20 is the state before the first check is done, so the line must appear as soon as the
    // group starts. The path goes into the pattern as it is, where a dot matches any character.
    const std::regex line("\rvalidating " + std::string(NATIVE_MODULE_PATH) +
                          ": handler  0/20 checks  [0-9]+:[0-9]{2} elapsed");
    const bool shown = std::string(c.option) == "-v" && c.terminal;
    EXPECT_EQ(std::regex_search(result.err, line), shown) << result.err;
    if (shown) {
      // The last five characters are "\r", the three of the escape sequence that erases to the end
      // of the line, and "\r" again, so what follows starts on an empty line.
      EXPECT_EQ(result.err.substr(result.err.size() - 5), "\r\x1b[K\r") << result.err;
    } else {
      EXPECT_EQ(result.err, "");
    }
    // Standard output is a pipe in all four cases, so no carriage return comes from a terminal,
    // and one found here would be progress on the wrong stream.
    EXPECT_EQ(result.out.find('\r'), std::string::npos);
  }
}

}  // namespace
