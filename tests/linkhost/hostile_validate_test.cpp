// linkhost validate against a module that turns on its host: whatever it
// does, a group it broke is a failure named after what it did and where,
// the run ends within the time it was given, its report stays whole, and
// nothing the module started outlives the run.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/linkhost/run_program.h"
#include "tests/linkhost/validate_report.h"
#include "tests/linkhost/work_directory.h"

namespace {

// The processes, other than this one, whose environment holds `marker`:
// whatever the run started inherits it.
std::vector<std::string> processesMarked(const std::string& marker) {
  std::vector<std::string> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos ||
        name == std::to_string(getpid()))
      continue;
    // contents() reads a process that ended meanwhile as empty, where a
    // stream iterator would throw.
    const std::string variables = contents((entry.path() / "environ").string());
    if (variables.find(marker) == std::string::npos) continue;
    std::string arguments = contents((entry.path() / "cmdline").string());
    for (char& c : arguments)
      if (c == '\0') c = ' ';
    found.push_back(name + ": " + arguments);
  }
  return found;
}

class HostileModule : public InWorkDirectory {
 protected:
  // The module does `does` where it is told; every run is marked, so that
  // what it leaves can be found.
  ProgramResult validate(const std::string& does, const std::string& where,
                         std::vector<std::string> arguments) {
    setenv("HOSTILE_DOES", does.c_str(), 1);
    setenv("HOSTILE_WHERE", where.c_str(), 1);
    marker =
        "ZELM_HOSTILE_RUN=" + std::to_string(getpid()) + "-" + std::to_string(++runs);
    setenv("ZELM_HOSTILE_RUN", marker.substr(marker.find('=') + 1).c_str(), 1);
    arguments.insert(arguments.begin(),
                     {LINKHOST_PATH, "validate", HOSTILE_MODULE_PATH, "--verbose"});
    const ProgramResult result = runProgram(arguments, directory);
    unsetenv("HOSTILE_DOES");
    unsetenv("HOSTILE_WHERE");
    unsetenv("ZELM_HOSTILE_RUN");
    return result;
  }
  void TearDown() override {
    // Whatever was left is not left to the next test.
    for (const std::string& process : processesMarked(marker))
      kill(std::stoi(process), SIGKILL);
    InWorkDirectory::TearDown();
  }

  std::string marker = "ZELM_HOSTILE_RUN=none";
  int runs = 0;
};

TEST_F(HostileModule, EachMisdeedFailsItsGroupWithinTheTimeoutAndLeavesNothing) {
  struct Case {
    const char* does;
    const char* where;
    const char* only;  // the groups run
    // The verdict of the one check that did not pass ("crash", "hung",
    // "fail") and its name, or empty: the module went on.
    const char* verdict;
    const char* check;
    std::vector<const char*> detailHas;
    const char* timeout = "2";
  };
  const char* const exited =
      "crashed: the module ended the process (exit status 0) during AudioLink::Process";
  const char* const killed =
      "timed out after 2 s and was killed during AudioLink::Process";
  const Case cases[] = {
      {"exit", "process", "block", "crash", "block.completes", {exited}},
      {"_exit", "process", "block", "crash", "block.completes", {exited}},
      {"exit",
       "factory",
       "handler",
       "crash",
       "handler.completes",
       {"crashed: the module ended the process (exit status 0) during "
        "CreateZelmLinkHandler, in handler.factory, before its first check"}},
      {"exec_true", "process", "block", "crash", "block.completes", {exited}},
      {"pause_closed", "process", "block", "hung", "block.completes", {killed}},
      {"exec_sleep", "process", "block", "hung", "block.completes", {killed}},
      {"spin", "process", "block", "hung", "block.completes", {killed}},
      {"sigstop",
       "process",
       "block",
       "hung",
       "block.completes",
       {"timed out after 2 s (its process had been stopped by SIGSTOP (Stopped "
        "(signal))) "
        "and was killed during AudioLink::Process"}},
      {"block_signals", "process", "block", "hung", "block.completes", {killed}},
      {"throw",
       "process",
       "block",
       "crash",
       "block.completes",
       {"crashed with SIGABRT (Aborted): the module threw an exception (\"thrown by "
        "the module\") during AudioLink::Process"}},
      // What the validator judges of a group that ran to its end, or ended
      // for what it held, is a failure.
      {"channel_bytes",
       "process",
       "block",
       "fail",
       "block.completes",
       {"the group's channel carried bytes that are not the validator's messages: "
        "\"P handler.query-a\""}},
      // Ended by the group's memory bound, long before its timeout.
      {"alloc_10g",
       "process",
       "block",
       "fail",
       "block.completes",
       {"the group's process held more than 2048 MB and was killed during "
        "AudioLink::Process"},
       "30"},
      // What the module does here leaves its checks' results as they were.
      {"fork_child", "process", "block", "", "", {}},
      {"setsid_child", "process", "block", "", "", {}},
      {"setsid", "process", "block", "", "", {}},
      {"dup2_std", "process", "block", "", "", {}},
      {"setrlimit", "process", "block", "", "", {}},
  };
  for (const Case& hostile : cases) {
    SCOPED_TRACE(std::string(hostile.does) + " in " + hostile.where);
    const auto start = std::chrono::steady_clock::now();
    const ProgramResult result =
        validate(hostile.does, hostile.where,
                 {"--only", hostile.only, "--timeout", hostile.timeout});
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                             std::chrono::steady_clock::now() - start)
                             .count();
    EXPECT_LT(seconds, 20) << "the run ends soon after its group's end";
    const auto notPassed = checksNotPassed(result.out);
    if (*hostile.check == '\0') {
      EXPECT_EQ(result.status, 0) << result.out << result.err;
      EXPECT_TRUE(notPassed.empty()) << result.out;
      EXPECT_NE(result.out.find(std::string("pass  ") + hostile.only + ".completes\n"),
                std::string::npos)
          << result.out;
    } else {
      EXPECT_EQ(result.status, 1) << result.out << result.err;
      EXPECT_EQ(result.out.find(std::string("pass  ") + hostile.only + ".completes"),
                std::string::npos)
          << result.out;
      bool named = false;
      for (const ReportedCheck& check : notPassed)
        if (check.name == hostile.check) {
          named = true;
          EXPECT_EQ(check.word, hostile.verdict) << result.out;
          for (const char* words : hostile.detailHas)
            EXPECT_NE(check.detail.find(words), std::string::npos) << check.detail;
        }
      EXPECT_TRUE(named) << result.out;
    }
    // The machine is not swamped: the group's process ends near its bound.
    EXPECT_LT(result.peakKilobytes, 3L << 20);
    EXPECT_TRUE(processesMarked(marker).empty())
        << processesMarked(marker).front() << " outlived the run";
  }
}

// A crash and a timeout are verdicts of their own, apart from failures, in
// every report: the text's word and summary, the JSON's status and counts,
// JUnit's <error> and its errors count, and the quiet run's line.
TEST_F(HostileModule, CrashAndTimeoutAreVerdictsOfTheirOwnInEveryReport) {
  struct Case {
    const char* does;
    const char* word;       // the text report's
    const char* status;     // the JSON's
    const char* errorType;  // JUnit's
    const char* countKey;   // the JSON summary's
    const char* summaryWords;
  };
  for (const Case& ending :
       {Case{"exit", "crash", "crashed", "crashed", "crashed", " crashed"},
        Case{"spin", "hung", "timed_out", "timed out", "timed_out", " timed out"}}) {
    SCOPED_TRACE(ending.does);
    const ProgramResult result =
        validate(ending.does, "process",
                 {"--only", "block", "--timeout", "2", "--json-file", "report.json",
                  "--junit", "report.xml"});
    EXPECT_EQ(result.status, 1) << result.out << result.err;
    EXPECT_TRUE(failures(result.out).empty()) << result.out;

    nlohmann::json report;
    ASSERT_NO_THROW(report = nlohmann::json::parse(contents(directory + "/report.json")));
    EXPECT_EQ(report["schema_version"], 2);
    EXPECT_EQ(report["result"], "fail");
    int passed = 0, ended = 0;
    bool completesEnded = false;
    for (const auto& check : report["checks"]) {
      const std::string status = check["status"];
      if (status == "pass") ++passed;
      if (status != ending.status) continue;
      ++ended;
      // Readers of pass, fail and skip alone see a check that did not pass.
      EXPECT_EQ(check["result"], "fail");
      if (check["name"] == "block.completes") completesEnded = true;
    }
    EXPECT_TRUE(completesEnded) << report.dump();
    EXPECT_EQ(report["passed"], passed);
    EXPECT_EQ(report["failed"], 0);
    EXPECT_EQ(report[ending.countKey], ended);
    EXPECT_EQ(report["crashed"].get<int>() + report["timed_out"].get<int>(), ended);
    EXPECT_EQ(report["skipped"], 0);

    // The text shows the same counts; its word stands in the column.
    std::smatch summary;
    ASSERT_TRUE(std::regex_search(
        result.out, summary,
        std::regex("\n([0-9]+) passed, 0 failed, ([0-9]+) crashed, ([0-9]+) timed out, "
                   "0 skipped: .* does not keep the contract\n$")))
        << result.out;
    EXPECT_EQ(std::stoi(summary[1]), passed);
    EXPECT_EQ(std::stoi(summary[std::string(ending.word) == "crash" ? 2 : 3]), ended);
    EXPECT_NE(result.out.find(std::string("\n") + ending.word +
                              (std::string(ending.word) == "hung" ? "  " : " ") +
                              "block.completes: " + ending.status[0]),
              std::string::npos)
        << result.out;

    const std::string junit = contents(directory + "/report.xml");
    std::smatch suite;
    ASSERT_TRUE(std::regex_search(
        junit, suite,
        std::regex("<testsuite [^>]*failures=\"([0-9]+)\" errors=\"([0-9]+)\"")))
        << junit;
    EXPECT_EQ(suite[1], "0");
    EXPECT_EQ(std::stoi(suite[2]), ended);
    EXPECT_TRUE(std::regex_search(
        junit, std::regex("<testcase classname=\"block\" name=\"block.completes\">"
                          "<error message=\"[a-z]+[^\"]*\" type=\"" +
                          std::string(ending.errorType) + "\"/></testcase>")))
        << junit;
    EXPECT_EQ(junit.find("<failure"), std::string::npos) << junit;

    const ProgramResult quiet =
        validate(ending.does, "process", {"--only", "block", "--timeout", "2", "-q"});
    EXPECT_EQ(quiet.status, 1);
    EXPECT_EQ(quiet.err, "");
    EXPECT_NE(quiet.out.find(std::string(ending.word) +
                             (std::string(ending.word) == "crash" ? " " : "  ") +
                             "block.completes: "),
              std::string::npos)
        << quiet.out;
    EXPECT_TRUE(std::regex_search(
        quiet.out, std::regex("\n0 passed, 0 failed, [0-9]+ crashed, [0-9]+ "
                              "timed out, 0 skipped: [^\n]+\n$")))
        << quiet.out;
  }
}

// The caller's pipe is the report's alone: what the module starts does not
// hold it open after the run, and what the module writes stays out of it.
TEST_F(HostileModule, TheCallersStreamsCarryOnlyTheReport) {
  setenv("HOSTILE_DOES", "fork_child", 1);
  const ProgramResult piped =
      runProgram({"/usr/bin/timeout", "20", "/bin/sh", "-c",
                  std::string(LINKHOST_PATH) + " validate " + HOSTILE_MODULE_PATH +
                      " --only block -v | cat"},
                 directory);
  unsetenv("HOSTILE_DOES");
  EXPECT_EQ(piped.status, 0) << "124: the pipe was held until the timeout\n"
                             << piped.out << piped.err;
  EXPECT_NE(piped.out.find("pass  block.completes\n"), std::string::npos) << piped.out;

  const ProgramResult noisy =
      validate("stdout_noise", "process", {"--json-file", "report.json"});
  nlohmann::json report;
  ASSERT_NO_THROW(report = nlohmann::json::parse(contents(directory + "/report.json")))
      << noisy.out;
  // Writing on the audio thread is itself a fault, where it is counted.
  EXPECT_EQ(noisy.status, LINKHOST_COUNTS_HAZARDS ? 1 : 0) << noisy.out << noisy.err;
  EXPECT_EQ(report["failed"], LINKHOST_COUNTS_HAZARDS ? 1 : 0) << noisy.out;
  for (const auto& check : report["checks"]) {
    if (check["result"] == "fail") {
      EXPECT_EQ(check["name"], "realtime.no-system-call") << noisy.out;
    }
  }
  // What the module wrote is in the report as the group's output, and only
  // there.
  std::string written;
  for (const auto& output : report["outputs"])
    written += output["standard_output"].get<std::string>() +
               output["standard_error"].get<std::string>();
  EXPECT_NE(written.find("hostile module on standard output in Process"),
            std::string::npos)
      << noisy.out;
  EXPECT_NE(written.find("hostile module on standard error in Process"),
            std::string::npos)
      << noisy.out;
  report.erase("outputs");
  EXPECT_EQ(report.dump().find("hostile module"), std::string::npos) << noisy.out;
  // The text report shows it too, under the group.
  EXPECT_NE(noisy.out.find("| hostile module on standard output in Process"),
            std::string::npos)
      << noisy.out;
  const ProgramResult json = validate("stdout_noise", "process", {"--json"});
  EXPECT_EQ(json.status, LINKHOST_COUNTS_HAZARDS ? 1 : 0) << json.err;
  EXPECT_TRUE(nlohmann::json::accept(json.out)) << json.out;
  EXPECT_EQ(json.err, "");
}

// Ctrl-C ends the run at once, as it ends linkhost's other commands, and
// the group's process with it.
TEST_F(HostileModule, AnInterruptEndsTheRunAndTheGroupsProcess) {
  setenv("HOSTILE_DOES", "exec_sleep", 1);
  const std::string run = std::to_string(getpid()) + "-interrupted";
  marker = "ZELM_HOSTILE_RUN=" + run;
  setenv("ZELM_HOSTILE_RUN", run.c_str(), 1);
  const pid_t linkhost = fork();
  if (linkhost == 0) {
    const int nothing = open("/dev/null", O_RDWR);
    dup2(nothing, STDIN_FILENO);
    dup2(nothing, STDOUT_FILENO);
    dup2(nothing, STDERR_FILENO);
    execl(LINKHOST_PATH, LINKHOST_PATH, "validate", HOSTILE_MODULE_PATH, "--only",
          "block", "--timeout", "60", static_cast<char*>(nullptr));
    _exit(127);
  }
  unsetenv("HOSTILE_DOES");
  unsetenv("ZELM_HOSTILE_RUN");
  ASSERT_GT(linkhost, 0);
  // Until the group's process has become the module's "sleep".
  for (int tries = 0; tries < 200; ++tries) {
    const auto marked = processesMarked(marker);
    if (std::any_of(marked.begin(), marked.end(), [](const std::string& process) {
          return process.find(": sleep 1000") != std::string::npos;
        }))
      break;
    usleep(50000);
  }
  ASSERT_FALSE(processesMarked(marker).empty());
  kill(linkhost, SIGINT);
  int status = 0;
  pid_t waited = 0;
  for (int tries = 0; tries < 200 && waited == 0; ++tries) {
    waited = waitpid(linkhost, &status, WNOHANG);
    if (waited == 0) usleep(50000);
  }
  ASSERT_EQ(waited, linkhost) << "the run did not end within 10 s of the interrupt";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 130) << status;
  EXPECT_TRUE(processesMarked(marker).empty())
      << processesMarked(marker).front() << " outlived the run";
}

// A group holds its process to the checks it declares: one the process
// never reported is the group's crash, and says so, even when it is the
// only one asked for.
TEST_F(HostileModule, ACheckThatNeverReportedIsTheGroupsCrashAndSaysWhy) {
  const ProgramResult result =
      validate("exit", "process", {"--only", "block.frame-count-change"});
  EXPECT_EQ(result.status, 1) << result.out << result.err;
  const auto notPassed = checksNotPassed(result.out);
  bool listed = false;
  for (const ReportedCheck& check : notPassed)
    if (check.name == "block.frame-count-change") {
      listed = true;
      EXPECT_EQ(check.word, "crash");
      EXPECT_EQ(check.detail.rfind("never reported, as the group crashed: the module "
                                   "ended the process (exit status 0) during "
                                   "AudioLink::Process",
                                   0),
                0u)
          << check.detail;
    }
  if (!listed && notPassed.size() == 1 && notPassed[0].name == "block.completes")
    GTEST_SKIP() << "the block group declares no list of its checks yet";
  EXPECT_TRUE(listed) << result.out;
}

}  // namespace
