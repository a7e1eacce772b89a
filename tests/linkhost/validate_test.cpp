// linkhost validate: the sound module passes every check, and a module with
// one fault fails the checks that fault breaks and no others.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/linkhost/run_program.h"
#include "tests/linkhost/validate_report.h"
#include "tests/linkhost/work_directory.h"

namespace {

class Validate : public InWorkDirectory {
 protected:
  // A line for every check, as the tests read the report.
  ProgramResult validate(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), {LINKHOST_PATH, "validate", "--verbose"});
    return runProgram(arguments, directory);
  }
  ProgramResult validateAsIs(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), {LINKHOST_PATH, "validate"});
    return runProgram(arguments, directory);
  }
  std::string fileText(const std::string& name) {
    return contents(directory + "/" + name);
  }
};

TEST_F(Validate, SoundModulePassesEveryCheckAndWritesBothReports) {
  const ProgramResult result = validate(
      {NATIVE_MODULE_PATH, "--json-file", "report.json", "--junit", "report.xml"});
  EXPECT_EQ(result.status, 0) << result.out << result.err;
  EXPECT_TRUE(failures(result.out).empty()) << result.out;
  for (const char* group : {"binary", "handler", "statuses", "menus", "block", "filter",
                            "mends", "realtime", "threads", "speed"})
    EXPECT_NE(result.out.find(std::string("pass  ") + group + ".completes\n"),
              std::string::npos)
        << group;
  // A linkhost with sanitizers cannot count a module's calls: it says so
  // rather than pass the real-time checks.
  for (const char* check : {"no-allocation", "no-lock", "no-sleep", "no-system-call"})
    EXPECT_NE(result.out.find(std::string(LINKHOST_COUNTS_HAZARDS ? "pass" : "skip") +
                              "  realtime." + check + ": "),
              std::string::npos)
        << result.out;
  // Nor do the stack discipline (12 checks) and the PE tables (4) of a
  // 32-bit Windows DLL apply; and the long runs wait for strictness 10.
  // A linkhost that cannot step the filter's switch skips that check.
  const int skipped =
      (LINKHOST_COUNTS_HAZARDS ? 18 : 22) + (LINKHOST_STEPS_INSTRUCTIONS ? 0 : 1);
  EXPECT_NE(result.out.find(" 0 failed, 0 crashed, 0 timed out, " +
                            std::to_string(skipped) + " skipped"),
            std::string::npos)
      << result.out;
  EXPECT_NE(
      result.out.find("skip  calls.handler-table-stack-0: a native module's operations"),
      std::string::npos)
      << result.out;
  EXPECT_NE(result.out.find("skip  binary.pe-tables: a native module has no PE tables"),
            std::string::npos)
      << result.out;

  const std::string json = fileText("report.json");
  EXPECT_NE(json.find("\"strictness\": 5"), std::string::npos) << json;
  EXPECT_NE(json.find("\"failed\": 0"), std::string::npos) << json;
  EXPECT_NE(json.find("{\"name\": \"filter.bit-exact-255\", \"result\": \"pass\""),
            std::string::npos)
      << json;
  const std::string junit = fileText("report.xml");
  EXPECT_NE(junit.find("failures=\"0\""), std::string::npos) << junit;
  EXPECT_NE(junit.find("<testcase classname=\"menus\" name=\"menus.item-0-wraps\"/>"),
            std::string::npos)
      << junit;
}

TEST_F(Validate, EachFaultFailsItsOwnChecksOnly) {
  struct Fault {
    const char* module;
    const char* named;          // a check that must fail
    const char* onlyThese;      // what every failed check's name matches
    const char* detailHas;      // in the named check's detail
    const char* word = "fail";  // the named check's verdict in the text
  };
  const Fault faults[] = {
      {"no_version_text", "handler.version-text", "handler\\.version-text", "got null"},
      {"version_crash", "handler.completes", "handler\\.completes",
       "crashed with SIGSEGV (Segmentation fault) during LinkHandler::GetVersionText",
       "crash"},
      {"filter_one_bit", "filter.bit-exact-17",
       "filter\\.(bit-exact-.*|restart-cleared|muted-filtered-decay)|"
       "mends\\.(no-subnormal-.*|exact-zero-after-silence)|threads\\..*",
       "block 1 of 17 frames"},
      // A filter of its own, without the mends of the module's.
      {"wrong_coefficient", "filter.bit-exact-256",
       "filter\\.(bit-exact-.*|restart-cleared|muted-filtered-decay)|mends\\..*|"
       "threads\\..*",
       "block 1 of 256 frames"},
      {"past_block", "block.route-output-count", "(block|filter|mends)\\..*",
       "sample 8 0 (0x0000000000000000) where nothing was to be written"},
      {"hang_one_frame", "filter.completes", "(filter|realtime)\\.completes",
       "timed out after 1 s and was killed during AudioLink::Process", "hung"},
      {"mute_ignored", "filter.mute", "filter\\.(mute|muted-filtered-decay)|threads\\..*",
       "where 0 "},
      {"subnormals_kept", "mends.exact-zero-after-silence",
       "mends\\.(no-subnormal-.*|exact-zero-after-silence)", "where 0 "},
      {"extra_export", "binary.only-the-factory-exported",
       "binary\\.only-the-factory-exported", "ZelmDebugLevel"},
      {"wrong_colour", "handler.colour", "handler\\.colour", "got 0x00000080"},
      {"filter_not_cleared", "filter.restart-cleared",
       "filter\\.(restart-cleared|muted-filtered-decay)|threads\\..*",
       "block 1 of 64 frames"},
      {"block_not_cleared", "block.clear-at-block-start", "block\\.clear-at-block-start",
       "where -3 "},
      {"no_count", "menus.item-0-counter", "menus\\.item-0-count(s|er)",
       "expected 8, got 5"},
      {"no_frame_clamp", "mends.frames-257", "mends\\.frames-(257|int-max)",
       "got 257 frames in the descriptor"},
      {"statuses_reordered", "statuses.muted-and-filtered",
       "statuses\\.muted-and-filtered", "expected [100, 102], got [102, 100]"},
      {"crash_third_block", "block.completes",
       "(block|filter|mends|realtime|threads|speed)\\.completes",
       "crashed with SIGSEGV (Segmentation fault) during AudioLink::Process", "crash"},
      // Each place is the module's file and function, where operator new
      // is only what the call went through.
      {"allocates_in_process", "realtime.no-allocation", "realtime\\.no-allocation",
       "got 8192 allocations and 8191 frees in 2048 blocks of 4 links (Process 8192 "
       "allocations and 8191 frees): 8192 calls of malloc in Process at "
       "patched_allocates_in_process.so: (anonymous namespace)::process+0x"},
      {"writes_in_process", "realtime.no-system-call", "realtime\\.no-system-call",
       "(Process 8193 I/O or other system calls): 1 call of open in Process at "
       "patched_writes_in_process.so: (anonymous namespace)::process+0x"},
      {"locks_in_process", "realtime.no-lock", "realtime\\.no-lock",
       "(Process 8192 locks)"},
      {"sleeps_in_process", "realtime.no-sleep", "realtime\\.no-sleep",
       "(Process 8192 sleeps or yields)"},
      {"filter_status_bitmap", "statuses.dc-filter-bitmap",
       "statuses\\.(dc-filter-bitmap|bitmaps-differ)",
       "expected a dark-blue disc with a white rim on black, got "},
      {"reset_after_switch", "threads.filter-on-from-cleared-state",
       "threads\\.filter-on-from-cleared-state",
       "filtered after a filtered block, starts at 1 "},
      {"muted_first_input", "filter.muted-routine-hears-silence",
       "filter\\.muted-routine-hears-silence", "got sample 0 1 "},
  };
  // The bit flip and the ignored mute read a switch apart from the block's
  // treatment, and the uncleared filter writes its state from the switching
  // thread, so a switch from a second thread may split a block between
  // them: the threads group may fail them too, or not, as the timing goes.
  for (const Fault& fault : faults) {
    SCOPED_TRACE(fault.module);
    // Only a linkhost that counts a module's calls can find these.
    const bool needsCounts = std::string(fault.named).rfind("realtime.no-", 0) == 0;
    if (needsCounts && !LINKHOST_COUNTS_HAZARDS) continue;
    // Only a linkhost that steps the switch finds this one every time; one
    // that races it finds it now and then.
    const bool needsSteps = std::string(fault.module) == "reset_after_switch";
    if (needsSteps && !LINKHOST_STEPS_INSTRUCTIONS) continue;
    const std::string module =
        std::string(PATCHED_MODULE_DIR) + "/patched_" + fault.module + ".so";
    const ProgramResult result = validate({module, "--timeout", "1"});
    EXPECT_EQ(result.status, 1) << result.out << result.err;
    bool namedFailed = false;
    for (const ReportedCheck& check : checksNotPassed(result.out)) {
      // The checks a crashed or hung group still owed share its verdict.
      if (check.detail.rfind("never reported", 0) == 0) continue;
      EXPECT_TRUE(std::regex_match(check.name, std::regex(fault.onlyThese)))
          << check.name;
      if (check.name == fault.named) {
        namedFailed = true;
        EXPECT_EQ(check.word, fault.word) << check.detail;
        EXPECT_NE(check.detail.find(fault.detailHas), std::string::npos) << check.detail;
      }
    }
    EXPECT_TRUE(namedFailed) << result.out;
    // No group's process outlives the run: each carries the module's path.
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
      // contents() reads a process that ended meanwhile as empty, where a
      // stream iterator would throw.
      const std::string arguments = contents((entry.path() / "cmdline").string());
      EXPECT_EQ(arguments.find(module), std::string::npos)
          << entry.path() << " outlived the run";
    }
    // The groups the fault does not touch still ran to their end.
    EXPECT_NE(result.out.find("pass  statuses.completes"), std::string::npos)
        << result.out;
  }
}

// The speed is a ratio to the formula timed in the same process, with both
// times: reported at the default strictness, judged from 8. The slow module
// spends 100 microseconds more on each block, over 4 times the formula's
// time in every build, the sanitizers' included.
// A slow build (the thread sanitizer's) may see the module's runs cut short
// by their time limit, which the line then says.
TEST_F(Validate, SpeedIsAReportedRatioJudgedFromStrictness8) {
  const std::string slow = std::string(PATCHED_MODULE_DIR) + "/patched_slow_process.so";
  const std::regex speed(
      "(pass|fail)  speed\\.filtered-block: (expected at most 4 times the formula's "
      "time, got )?([0-9.]+) times the formula's time: ([0-9]+) ns per filtered block "
      "of 256 frames, where the formula run plainly in this process takes ([0-9]+) ns "
      "\\(the fastest of 7 runs of (?:at most )?2000 blocks each(?:, the module's cut "
      "to [0-9]+ by 250 ms a run)?\\); (.*)\n");
  struct Case {
    const char* strictness;
    int status;
    const char* result;
    const char* judgement;
  };
  for (const Case& speedCase : {Case{"5", 0, "pass", "judged from strictness 8"},
                                Case{"8", 1, "fail", "at most 4 times is allowed"}}) {
    SCOPED_TRACE(speedCase.strictness);
    const ProgramResult result = validate(
        {slow, "--only", "speed.filtered-block", "--strictness", speedCase.strictness});
    EXPECT_EQ(result.status, speedCase.status) << result.out << result.err;
    std::smatch match;
    ASSERT_TRUE(std::regex_search(result.out, match, speed)) << result.out;
    EXPECT_EQ(match[1], speedCase.result);
    EXPECT_EQ(match[6], speedCase.judgement);
    const double ratio = std::stod(match[3]);
    const double module = std::stod(match[4]);
    const double formula = std::stod(match[5]);
    EXPECT_GE(module, 100000) << "the module's time is all of its block";
    EXPECT_NEAR(ratio, module / formula, 0.01 + ratio * 0.001);
  }
}

// Every block of 256 frames is timed alone and its spread set against the
// budget at each rate; only a worst block that is over the budget again
// when re-run alone fails, so a single stall is reported and passes. The
// module that spends 6 ms on every block is over the budget at every rate
// (5.8 ms at most); the one whose 5000th block stalls for 20 ms is not.
TEST_F(Validate, OnlyABlockOverItsBudgetWhenRerunAloneFails) {
  struct Case {
    std::string module;
    int status;
    const char* result;
    double maxAtLeast;  // ns
    const char* detailHas;
  };
  const std::string patched = PATCHED_MODULE_DIR;
  const Case cases[] = {
      {NATIVE_MODULE_PATH, 0, "pass", 0, " Hz), over 10000 blocks"},
      {patched + "/patched_stalls_once.so", 0, "pass", 20e6,
       "re-run alone 7 times after a warm-up, took "},
      {patched + "/patched_over_budget.so", 1, "fail", 6e6,
       "expected every block within its budget, the worst when re-run alone, got "}};
  const std::regex line(
      "(pass|fail)  speed\\.block-time-256-frames-44100-hz: (expected .*, got )?median "
      "[0-9.]+ µs \\([0-9.]+ %\\), p99 [0-9.]+ µs \\([0-9.]+ %\\), p99\\.9 [0-9.]+ µs "
      "\\([0-9.]+ %\\), max [0-9.]+ µs \\([0-9.]+ %\\) of a 5805 µs budget \\(256 frames "
      "at 44100 Hz\\), over [0-9]+ blocks.*\n");
  for (const Case& timing : cases) {
    SCOPED_TRACE(timing.module);
    const ProgramResult result = validate(
        {timing.module, "--only", "speed.block-time-*", "--json-file", "t.json"});
    EXPECT_EQ(result.status, timing.status) << result.err;
    std::smatch match;
    ASSERT_TRUE(std::regex_search(result.out, match, line)) << result.out;
    EXPECT_EQ(match[1], timing.result);
    const nlohmann::json report = nlohmann::json::parse(fileText("t.json"));
    std::vector<int> rates;
    for (const nlohmann::json& check : report.at("checks")) {
      const nlohmann::json& measured = check.at("measurements");
      const int rate = measured.at("rate_hz");
      rates.push_back(rate);
      EXPECT_EQ(check.at("name"),
                "speed.block-time-256-frames-" + std::to_string(rate) + "-hz");
      EXPECT_EQ(check.at("result"), timing.result);
      const std::string detail = check.at("message");
      EXPECT_NE(detail.find(timing.detailHas), std::string::npos) << detail;
      for (const char* key : {"median_ns", "p99_ns", "p999_ns", "max_ns", "budget_ns"})
        EXPECT_TRUE(measured.at(key).is_number()) << key;
      const double budget = measured.at("budget_ns");
      EXPECT_EQ(budget, std::round(256e9 / rate));
      EXPECT_LE(measured.at("median_ns"), measured.at("p99_ns"));
      EXPECT_LE(measured.at("p99_ns"), measured.at("p999_ns"));
      EXPECT_LE(measured.at("p999_ns"), measured.at("max_ns"));
      EXPECT_GE(measured.at("max_ns"), timing.maxAtLeast);
      // A module slower than real time has fewer blocks timed; the others 10000.
      EXPECT_EQ(measured.at("blocks") == 10000, timing.status == 0);
      if (timing.maxAtLeast > 0) {
        EXPECT_EQ(double(measured.at("rerun_fastest_ns")) > budget, timing.status != 0);
      }
    }
    EXPECT_EQ(rates, (std::vector<int>{44100, 48000, 96000}));
  }
}

TEST_F(Validate, OnlyAndStrictnessChooseTheChecks) {
  const ProgramResult only = validate({NATIVE_MODULE_PATH, "--only", "menus.item-*"});
  EXPECT_EQ(only.status, 0) << only.err;
  std::istringstream lines(only.out);
  int checks = 0;
  for (std::string line; std::getline(lines, line);)
    if (line.rfind("pass  ", 0) == 0) {
      ++checks;
      EXPECT_EQ(line.rfind("pass  menus.item-", 0), 0u) << line;
    }
  EXPECT_GT(checks, 0) << only.out;

  // A pattern that starts with a wildcard still reaches every group.
  const ProgramResult anyGroup = validate({NATIVE_MODULE_PATH, "--only", "*-wraps"});
  EXPECT_EQ(anyGroup.status, 0) << anyGroup.err;
  EXPECT_EQ(anyGroup.out.rfind("pass  menus.item-0-wraps\n1 passed, 0 failed, 0 crashed, "
                               "0 timed out, 0 skipped",
                               0),
            0u)
      << anyGroup.out;

  const ProgramResult first =
      validate({NATIVE_MODULE_PATH, "--strictness", "1", "--json"});
  EXPECT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.out.rfind("{\"schema_version\": 2, \"module\": ", 0), 0u) << first.out;
  EXPECT_NE(first.out.find("{\"name\": \"filter.completes\", \"result\": \"skip\""),
            std::string::npos)
      << first.out;
  EXPECT_EQ(first.out.find("filter.bit-exact"), std::string::npos) << first.out;
}

// The reports are outputs like linkhost's others: a write-protected one is
// refused and kept, even for root, and a symlink is followed to its file.
TEST_F(Validate, ReportsAreWrittenAsLinkhostsOtherOutputsAre) {
  writeText(directory + "/kept.json", "an earlier report");
  std::filesystem::permissions(directory + "/kept.json",
                               std::filesystem::perms::owner_read);
  const ProgramResult refused =
      validate({NATIVE_MODULE_PATH, "--only", "binary.*", "--json-file", "kept.json"});
  EXPECT_EQ(refused.status, 1) << refused.out << refused.err;
  EXPECT_NE(refused.err.find("kept.json"), std::string::npos) << refused.err;
  EXPECT_EQ(contents(directory + "/kept.json"), "an earlier report");

  writeText(directory + "/target.xml", "an earlier report");
  std::filesystem::create_symlink("target.xml", directory + "/link.xml");
  const ProgramResult followed =
      validate({NATIVE_MODULE_PATH, "--only", "binary.*", "--junit", "link.xml"});
  EXPECT_EQ(followed.status, 0) << followed.err;
  EXPECT_TRUE(std::filesystem::is_symlink(directory + "/link.xml"));
  EXPECT_NE(contents(directory + "/target.xml").find("<testsuite"), std::string::npos);
}

// The groups of strictness 10 run for --duration, on top of the --timeout
// every group has, and report what they played.
TEST_F(Validate, LongRunsPlayForTheirDurationAndReportWhatTheyPlayed) {
  const std::regex played(
      "pass  sequences\\.played: ([0-9]+) sequences, ([0-9]+) operations in "
      "[0-9.]+ s, seed 3\n");
  const std::regex soaked(
      "pass  soak\\.bit-exact: ([0-9]+) blocks, ([0-9]+) frames, ([0-9]+) switch "
      "flips in [0-9.]+ s\n");
  for (const char* group : {"sequences", "soak"}) {
    SCOPED_TRACE(group);
    const ProgramResult result =
        validate({NATIVE_MODULE_PATH, "--strictness", "10", "--only", group, "--seed",
                  "3", "--duration", "1.5", "--timeout", "1"});
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_TRUE(failures(result.out).empty()) << result.out;
    std::smatch match;
    ASSERT_TRUE(std::regex_search(result.out, match,
                                  std::string(group) == "soak" ? soaked : played))
        << result.out;
    EXPECT_GT(std::stoull(match[1]), 0u);
    EXPECT_GT(std::stoull(match[2]), std::stoull(match[1]));
    EXPECT_NE(result.out.find(std::string("pass  ") + group + ".completes\n"),
              std::string::npos)
        << result.out;

    const ProgramResult below =
        validate({NATIVE_MODULE_PATH, "--strictness", "8", "--only", group});
    EXPECT_EQ(below.status, 0) << below.err;
    EXPECT_NE(below.out.find(std::string("skip  ") + group +
                             ".completes: runs from strictness 10"),
              std::string::npos)
        << below.out;
  }
}

// A sequence that breaks a promise is named by its seed and index, with the
// step and the operation, and the same seed finds it again.
TEST_F(Validate, SequencesNameTheSeedTheSequenceAndTheOperation) {
  struct Fault {
    const char* module;
    const char* detailHas;
  };
  const Fault faults[] = {
      {"filter_one_bit", " (linkProcess): link "},
      {"block_not_cleared", " (linkMixInput): link "},
      {"statuses_reordered", " (linkGetStatus): GetStatus wrote other ids"},
      {"no_count", " (handlerRunHandlerMenuItem): a handler item changed the counter"},
      {"crash_third_block", ": crashed with signal 11"},
  };
  const std::regex named(
      "^seed 9, sequence [0-9]+: .*; the same seed plays the same "
      "sequences: linkhost validate .* --seed 9$");
  for (const Fault& fault : faults) {
    SCOPED_TRACE(fault.module);
    const std::string module =
        std::string(PATCHED_MODULE_DIR) + "/patched_" + fault.module + ".so";
    std::string firstFailure;
    for (int run = 0; run < 2; ++run) {
      const ProgramResult result =
          validate({module, "--strictness", "10", "--only", "sequences", "--seed", "9",
                    "--duration", "20"});
      EXPECT_EQ(result.status, 1) << result.out << result.err;
      const auto failed = failures(result.out);
      ASSERT_EQ(failed.size(), 1u) << result.out;
      EXPECT_EQ(failed[0].first, "sequences.played");
      const std::string& detail = failed[0].second;
      EXPECT_NE(detail.find(fault.detailHas), std::string::npos) << detail;
      EXPECT_TRUE(std::regex_match(detail, named)) << detail;
      // The sequence, the step and what broke, before the run's times.
      const std::string failure = detail.substr(0, detail.find(" (after "));
      if (run == 0) firstFailure = failure;
      EXPECT_EQ(failure, firstFailure);
    }
  }
}

// The bit flip starts at the module's 100,001st block: too late for every
// other group, found by the soak, which names the block.
TEST_F(Validate, SoakFindsAFaultThatShowsLate) {
  const std::string module = std::string(PATCHED_MODULE_DIR) + "/patched_late_bit.so";
  const ProgramResult early = validate({module, "--only", "filter"});
  EXPECT_EQ(early.status, 0) << early.out << early.err;

  const ProgramResult result =
      validate({module, "--strictness", "10", "--only", "soak", "--duration", "30"});
  EXPECT_EQ(result.status, 1) << result.out << result.err;
  const auto failed = failures(result.out);
  ASSERT_EQ(failed.size(), 1u) << result.out;
  EXPECT_EQ(failed[0].first, "soak.bit-exact");
  std::smatch match;
  const std::string& detail = failed[0].second;
  ASSERT_TRUE(std::regex_search(
      detail, match, std::regex("^block ([0-9]+) \\([0-9]+ frames, .*\\), sample 0: ")))
      << detail;
  EXPECT_GT(std::stoul(match[1]), 100000u) << detail;
  EXPECT_LT(std::stoul(match[1]), 100100u) << detail;
  EXPECT_NE(result.out.find("pass  soak.finite"), std::string::npos) << result.out;
}

// The DLL's file is read by linkhost itself, with no Wine (its operations
// run in the Windows helper: windows_validate_test.sh).
TEST_F(Validate, ReadsTheTablesOfAWindowsDll) {
  const std::string dll = std::string(WIN32_BUILD_DIR) + "/zelm_audio_link.dll";
  const std::string otherExport =
      std::string(WIN32_BUILD_DIR) + "/tests/linkhost/faulty_no_factory.dll";
  if (!std::ifstream(dll) || !std::ifstream(otherExport))
    GTEST_SKIP() << "the win32 build has not been made";
  std::ifstream whole(dll, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(whole)),
                    std::istreambuf_iterator<char>());
  std::ofstream(directory + "/cut.dll", std::ios::binary) << bytes.substr(0, 400);

  struct Case {
    std::string module;
    int status;
    const char* failed;  // the one failed check, or empty
  };
  for (const Case& dllCase :
       {Case{dll, 0, ""}, Case{otherExport, 1, "binary.one-undecorated-export"},
        Case{"cut.dll", 1, "binary.pe-tables"}}) {
    SCOPED_TRACE(dllCase.module);
    const ProgramResult result = validate({dllCase.module, "--only", "binary"});
    EXPECT_EQ(result.status, dllCase.status) << result.out << result.err;
    const auto failed = failures(result.out);
    if (*dllCase.failed == '\0') {
      EXPECT_TRUE(failed.empty()) << result.out;
    } else {
      // The checks that need the tables are owed, never passed.
      ASSERT_FALSE(failed.empty()) << result.out;
      EXPECT_EQ(failed[0].first, dllCase.failed);
      for (std::size_t i = 1; i < failed.size(); ++i)
        EXPECT_EQ(failed[i].second.rfind("never reported", 0), 0u) << result.out;
    }
    EXPECT_EQ(result.out.find("handler."), std::string::npos) << result.out;
  }
}

// The default report folds each group to one line and unfolds only the
// failed checks, each in the shape failures() reads; --verbose lists every
// check.
TEST_F(Validate, TheReportFoldsGroupsAndUnfoldsFailures) {
  const ProgramResult sound = validateAsIs({NATIVE_MODULE_PATH});
  EXPECT_EQ(sound.status, 0) << sound.err;
  std::istringstream lines(sound.out);
  std::vector<std::string> shown;
  for (std::string line; std::getline(lines, line);) shown.push_back(line);
  EXPECT_LE(shown.size(), 25u) << sound.out;
  const std::regex groupLine("(pass|skip)  [a-z]+ \\([0-9]+ checks?.*\\)");
  for (std::size_t i = 0; i + 1 < shown.size(); ++i)
    EXPECT_TRUE(std::regex_match(shown[i], groupLine)) << shown[i];
  EXPECT_TRUE(std::regex_search(shown.back(), std::regex("^[0-9]+ passed, 0 failed")))
      << sound.out;
  EXPECT_NE(sound.out.find("pass  filter (12 checks)\n"), std::string::npos) << sound.out;
  EXPECT_NE(
      sound.out.find("skip  sequences (1 check skipped: runs from strictness 10)\n"),
      std::string::npos)
      << sound.out;

  const std::string faulty = std::string(PATCHED_MODULE_DIR) + "/patched_mute_ignored.so";
  const ProgramResult folded = validateAsIs({faulty, "--only", "filter"});
  const ProgramResult verbose = validate({faulty, "--only", "filter"});
  EXPECT_EQ(folded.status, 1);
  const auto failed = failures(folded.out);
  ASSERT_FALSE(failed.empty()) << folded.out;
  EXPECT_EQ(failed, failures(verbose.out));
  EXPECT_EQ(folded.out.rfind("fail  filter (" + std::to_string(failed.size()) +
                                 " of 12 checks failed)\nfail  filter.",
                             0),
            0u)
      << folded.out;
  EXPECT_EQ(folded.out.find("pass  filter.bit-exact-1\n"), std::string::npos);
  EXPECT_NE(verbose.out.find("pass  filter.bit-exact-1\n"), std::string::npos);
}

// Known failures a team accepts are left out by pattern, from the command
// line or a file with a reason on each line; the report still names them.
TEST_F(Validate, ExclusionsLeaveKnownFailuresOut) {
  const std::string wrongColour =
      std::string(PATCHED_MODULE_DIR) + "/patched_wrong_colour.so";
  writeText(directory + "/known.txt",
            "# accepted until the next release\n"
            "\n"
            "handler.colour   the old colour, kept for one release\n");
  struct Case {
    const char* what;
    std::vector<std::string> options;
    const char* reason;  // null: the check is not excluded
  };
  const Case cases[] = {
      {"a pattern", {"--exclude", "handler.col*"}, ""},
      {"a file", {"--exclude-file", "known.txt"}, "the old colour, kept for one release"},
      {"both, and --only",
       {"--only", "handler", "--exclude", "menus", "--exclude-file", "known.txt"},
       "the old colour, kept for one release"},
      {"a pattern that matches another check", {"--exclude", "handler.colours"}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> arguments = {wrongColour, "--only", "handler.*", "--json"};
    arguments.insert(arguments.end(), c.options.begin(), c.options.end());
    const ProgramResult result = validate(arguments);
    EXPECT_EQ(result.status, c.reason ? 0 : 1) << result.out << result.err;
    const nlohmann::json report = nlohmann::json::parse(result.out);
    if (c.reason == nullptr) {
      EXPECT_TRUE(report.at("excluded_checks").empty());
      continue;
    }
    for (const auto& check : report.at("checks"))
      EXPECT_NE(check.at("name"), "handler.colour");
    ASSERT_EQ(report.at("excluded_checks").size(), 1u) << result.out;
    const auto& excluded = report.at("excluded_checks")[0];
    EXPECT_EQ(excluded.at("name"), "handler.colour");
    EXPECT_EQ(excluded.at("result"), "fail");
    if (*c.reason == '\0')
      EXPECT_TRUE(excluded.at("reason").is_null());
    else
      EXPECT_EQ(excluded.at("reason"), c.reason);
    EXPECT_EQ(report.at("excluded"), 1);
    EXPECT_EQ(report.at("failed"), 0);
  }

  // A group excluded whole does not run: the one that hangs costs no time.
  writeText(directory + "/hangs.txt", "filter hangs at one frame\nrealtime* the same\n");
  const auto started = std::chrono::steady_clock::now();
  const ProgramResult hanging =
      validateAsIs({std::string(PATCHED_MODULE_DIR) + "/patched_hang_one_frame.so",
                    "--timeout", "10", "--exclude-file", "hangs.txt"});
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(8));
  EXPECT_EQ(hanging.status, 0) << hanging.out << hanging.err;
  EXPECT_NE(hanging.out.find("excl  filter (12 checks excluded: hangs at one frame)\n"),
            std::string::npos)
      << hanging.out;
  EXPECT_NE(hanging.out.find("excl  realtime ("), std::string::npos) << hanging.out;
  EXPECT_TRUE(std::regex_search(
      hanging.out, std::regex(" 0 failed, 0 crashed, 0 timed out, [0-9]+ skipped, "
                              "[0-9]+ excluded: ")))
      << hanging.out;
}

// Several modules in one run: a section each in the text, a document each
// in the JSON's "modules", a test suite each in the JUnit; any failure
// fails the run.
TEST_F(Validate, SeveralModulesAreCheckedInOneRun) {
  const std::string faulty = std::string(PATCHED_MODULE_DIR) + "/patched_wrong_colour.so";
  const ProgramResult text =
      validateAsIs({NATIVE_MODULE_PATH, faulty, "--only", "handler", "--junit", "r.xml"});
  EXPECT_EQ(text.status, 1) << text.out << text.err;
  const std::regex sections(
      "== " + std::string(NATIVE_MODULE_PATH) +
      "\npass  handler \\(20 checks\\)\n20 passed, 0 failed, 0 crashed, 0 timed out, 0 "
      "skipped: [^\n]+ keeps the "
      "contract\n\n== " +
      faulty +
      "\nfail  handler \\(1 of 20 checks failed\\)\nfail  handler.colour: [^\n]+\n"
      "19 passed, 1 failed, 0 crashed, 0 timed out, 0 skipped: [^\n]+ does not keep the "
      "contract\n");
  EXPECT_TRUE(std::regex_match(text.out, sections)) << text.out;
  const std::string junit = fileText("r.xml");
  EXPECT_NE(junit.find("<testsuite name=\"linkhost validate " + faulty +
                       "\" tests=\"20\" "
                       "failures=\"1\""),
            std::string::npos)
      << junit;
  EXPECT_NE(junit.find("<testsuite name=\"linkhost validate " NATIVE_MODULE_PATH
                       "\" tests=\"20\" failures=\"0\""),
            std::string::npos)
      << junit;

  const ProgramResult json = validateAsIs(
      {NATIVE_MODULE_PATH, NATIVE_MODULE_PATH, "--only", "binary", "--json"});
  EXPECT_EQ(json.status, 0) << json.err;
  const nlohmann::json both = nlohmann::json::parse(json.out);
  const ProgramResult one =
      validateAsIs({NATIVE_MODULE_PATH, "--only", "binary", "--json"});
  const nlohmann::json single = nlohmann::json::parse(one.out);
  EXPECT_FALSE(single.contains("modules"));  // one module keeps its document
  EXPECT_EQ(both.at("schema_version"), single.at("schema_version"));
  EXPECT_EQ(both.at("result"), "skip");
  ASSERT_EQ(both.at("modules").size(), 2u);
  for (const auto& report : both.at("modules")) {
    EXPECT_EQ(report.at("module"), NATIVE_MODULE_PATH);
    EXPECT_EQ(report.at("failed"), 0);
  }
  // --json before the modules is the switch, not the old --json FILE.
  const ProgramResult first = validateAsIs(
      {"--json", NATIVE_MODULE_PATH, NATIVE_MODULE_PATH, "--only", "binary"});
  EXPECT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(nlohmann::json::parse(first.out), both);
  // A module that only crashed fails the whole document too.
  const std::string crashing =
      std::string(PATCHED_MODULE_DIR) + "/patched_crash_third_block.so";
  const ProgramResult crashed =
      validateAsIs({NATIVE_MODULE_PATH, crashing, "--only", "block.*", "--json"});
  EXPECT_EQ(crashed.status, 1) << crashed.err;
  const nlohmann::json crashedReport = nlohmann::json::parse(crashed.out);
  EXPECT_EQ(crashedReport.at("modules").at(1).at("failed"), 0) << crashed.out;
  EXPECT_EQ(crashedReport.at("result"), "fail") << crashed.out;

  const ProgramResult quiet = validateAsIs({NATIVE_MODULE_PATH, faulty, "-q"});
  EXPECT_EQ(quiet.status, 1);
  EXPECT_EQ(std::count(quiet.out.begin(), quiet.out.end(), '\n'), 3) << quiet.out;
  EXPECT_EQ(quiet.err, "");
}

TEST_F(Validate, UsageErrorsExitWithTwo) {
  const std::vector<std::vector<std::string>> wrong = {
      {},
      {NATIVE_MODULE_PATH, "--strictness", "11"},
      {NATIVE_MODULE_PATH, "--seed", "-1"},
      {NATIVE_MODULE_PATH, "--duration", "0"},
      {NATIVE_MODULE_PATH, "--duration", "a minute"},
      {NATIVE_MODULE_PATH, "--colour", "red"},
      {NATIVE_MODULE_PATH, "missing.so"},
      {"--list", NATIVE_MODULE_PATH},
      {NATIVE_MODULE_PATH, "--exclude-file", "missing.txt"},
      {"missing.so"},
      {WIN32_BUILD_DIR "/zelm_audio_link.dll", "--bridge", "missing/linkbridge.exe"},
  };
  for (const auto& arguments : wrong) {
    const ProgramResult result = validate(arguments);
    EXPECT_EQ(result.status, 2) << result.err;
    EXPECT_EQ(result.out, "");
    EXPECT_NE(result.err, "");
  }
}

}  // namespace
