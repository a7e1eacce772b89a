// linkhost validate --save-failure, --replay and --against: a failing
// sequence saved shrunk to a few readable lines, played again on any
// module, in a child or in linkhost itself; and two modules compared block
// by block over the same seeded sequences.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/linkhost/run_program.h"
#include "tests/linkhost/validate_report.h"
#include "tests/linkhost/work_directory.h"

namespace {

std::string patched(const char* fault) {
  return std::string(PATCHED_MODULE_DIR) + "/patched_" + fault + ".so";
}

class SequenceReplay : public InWorkDirectory {
 protected:
  ProgramResult validate(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), {LINKHOST_PATH, "validate"});
    return runProgram(arguments, directory);
  }
  std::string fileText(const std::string& name) {
    return contents(directory + "/" + name);
  }
  void writeFile(const std::string& name, const std::string& text) {
    std::ofstream(directory + "/" + name) << text;
  }
};

// The mute fault shows from a muted link's third block on: the saved
// sequence is those few operations, and fails again only on that module.
TEST_F(SequenceReplay, SavedFailureIsShrunkAndReplaysOnAnyModule) {
  const std::string faulty = patched("late_mute");
  const ProgramResult run =
      validate({faulty, "--strictness", "10", "--only", "sequences", "--duration", "2",
                "--save-failure", "failure.txt"});
  EXPECT_EQ(run.status, 1) << run.out << run.err;
  const auto failed = failures(run.out);
  ASSERT_EQ(failed.size(), 1u) << run.out;
  const std::string& detail = failed[0].second;
  // The seed line stays; the replay command ends the line.
  EXPECT_NE(detail.find("the same seed plays the same sequences: linkhost validate " +
                        faulty + " --strictness 10 --only sequences --seed 1"),
            std::string::npos)
      << detail;
  const std::string replay =
      "; replay: linkhost validate " + faulty + " --replay failure.txt";
  ASSERT_GE(detail.size(), replay.size());
  EXPECT_EQ(detail.substr(detail.size() - replay.size()), replay) << detail;

  const std::string saved = fileText("failure.txt");
  EXPECT_LT(saved.size(), 4096u);
  EXPECT_EQ(saved.rfind("linkhost operation sequence 1 (seed 1, sequence ", 0), 0u)
      << saved;
  std::vector<std::string> lines;
  for (std::istringstream text(saved); std::getline(text, lines.emplace_back());) {
  }
  lines.pop_back();
  EXPECT_LE(lines.size(), 10u) << saved;
  EXPECT_EQ(lines.back().rfind("linkProcess ", 0), 0u) << saved;

  struct Case {
    std::string module;
    bool inProcess;
    int status;
    const char* says;
  };
  const Case cases[] = {
      {faulty, false, 1, "fails the sequence of failure.txt at line "},
      {faulty, true, 1, "fails the sequence of failure.txt at line "},
      {NATIVE_MODULE_PATH, false, 0, "plays the "},
      {NATIVE_MODULE_PATH, true, 0, "plays the "},
  };
  for (const Case& replayCase : cases) {
    SCOPED_TRACE(replayCase.module + (replayCase.inProcess ? " in process" : ""));
    std::vector<std::string> arguments = {replayCase.module, "--replay", "failure.txt"};
    if (replayCase.inProcess) arguments.push_back("--in-process");
    const ProgramResult result = validate(arguments);
    EXPECT_EQ(result.status, replayCase.status) << result.out << result.err;
    EXPECT_NE(result.out.find(replayCase.says), std::string::npos) << result.out;
    if (replayCase.status == 1) {
      EXPECT_NE(result.out.find(" (linkProcess): link "), std::string::npos)
          << result.out;
    }
  }

  // A run that finds nothing leaves no file.
  const ProgramResult sound =
      validate({NATIVE_MODULE_PATH, "--strictness", "10", "--only", "sequences",
                "--duration", "1", "--save-failure", "none.txt"});
  EXPECT_EQ(sound.status, 0) << sound.out << sound.err;
  EXPECT_FALSE(std::ifstream(directory + "/none.txt")) << "none.txt was written";
}

// A sequence written by hand: the third block of a link crashes the module.
// In a child that is a failure the replay reports; in process it is
// linkhost's own crash, where a debugger would stop.
TEST_F(SequenceReplay, HandWrittenSequenceCrashesInProcessOnly) {
  writeFile("three.txt",
            "linkhost operation sequence 1\n"
            "# three blocks of link 0\n"
            "linkProcess 0\n\nlinkProcess 0\nlinkProcess 0\n");
  const std::string module = patched("crash_third_block");
  const ProgramResult child = validate({module, "--replay", "three.txt"});
  EXPECT_EQ(child.status, 1) << child.out << child.err;
  EXPECT_NE(child.out.find("crashed with SIGSEGV (Segmentation fault)"),
            std::string::npos)
      << child.out;
  const ProgramResult inProcess =
      validate({module, "--replay", "three.txt", "--in-process"});
  // linkhost's own crash: its handler says so after the fault.
  EXPECT_EQ(inProcess.status, 1) << inProcess.out << inProcess.err;
  EXPECT_EQ(inProcess.out, "");
  EXPECT_NE(inProcess.err.find("linkhost: crashed with SIGSEGV"), std::string::npos)
      << inProcess.err;
}

// A file that is not a sequence: status 2 and one line naming the file, the
// line and what was expected there.
TEST_F(SequenceReplay, MalformedFileExitsTwoWithOneLine) {
#define HEADER "linkhost operation sequence 1\n"
  struct Case {
    const char* text;  // null: no file at all
    const char* says;
  };
  const Case cases[] = {
      {"", "bad.txt: line 1: expected the header"},
      {"linkProcess 0\n", "bad.txt: line 1: expected the header"},
      {HEADER "\nlinkProcess 0\nlinkProces 0\n",
       "bad.txt: line 4: expected an operation's name"},
      {HEADER "linkProcess 0 1\n",
       "bad.txt: line 2: linkProcess takes 1 argument bytes, not 2"},
      {HEADER "linkProcess 256\n",
       "bad.txt: line 2: expected an argument byte from 0 to 255"},
      {HEADER "linkProcess x\n",
       "bad.txt: line 2: expected an argument byte from 0 to 255"},
      {nullptr, "missing.txt: cannot read"},
  };
#undef HEADER
  for (const Case& badCase : cases) {
    SCOPED_TRACE(badCase.says);
    if (badCase.text != nullptr) writeFile("bad.txt", badCase.text);
    const ProgramResult result =
        validate({NATIVE_MODULE_PATH, "--replay",
                  badCase.text != nullptr ? "bad.txt" : "missing.txt"});
    EXPECT_EQ(result.status, 2) << result.out << result.err;
    EXPECT_EQ(result.out, "");
    EXPECT_NE(result.err.find(badCase.says), std::string::npos) << result.err;
    EXPECT_EQ(result.err.find('\n'), result.err.size() - 1) << result.err;
  }
}

// The same seeded sequences through both modules, every block compared:
// identical modules exit 0; one flipped bit is named with its block, its
// place and its distance; a crash is no match either.
TEST_F(SequenceReplay, AgainstComparesEveryBlockBitForBit) {
  const ProgramResult same =
      validate({NATIVE_MODULE_PATH, "--against", NATIVE_MODULE_PATH, "--duration", "1"});
  EXPECT_EQ(same.status, 0) << same.out << same.err;
  EXPECT_TRUE(std::regex_search(
      same.out,
      std::regex("gave the same [1-9][0-9]* blocks, bit for bit, in [1-9][0-9]* "
                 "sequences of seed 1\n$")))
      << same.out;

  const ProgramResult flipped = validate(
      {NATIVE_MODULE_PATH, "--against", patched("filter_one_bit"), "--duration", "1"});
  EXPECT_EQ(flipped.status, 1) << flipped.out << flipped.err;
  EXPECT_TRUE(std::regex_search(
      flipped.out,
      std::regex("differ at block [0-9]+ \\(sequence [0-9]+, step [0-9]+, linkProcess of "
                 "link [0-9]\\), sample 0 \\(channel 0, frame 0\\): .* against .*, 1 ULP "
                 "apart, -?[0-9.]+ dB relative to the larger, -?[0-9.]+ dB relative to "
                 "full scale\n$")))
      << flipped.out;

  const ProgramResult crashed = validate(
      {NATIVE_MODULE_PATH, "--against", patched("crash_third_block"), "--duration", "1"});
  EXPECT_EQ(crashed.status, 1) << crashed.out << crashed.err;
  EXPECT_NE(crashed.out.find("crash_third_block.so crashed with SIGSEGV"),
            std::string::npos)
      << crashed.out;
}

TEST_F(SequenceReplay, ConflictingOptionsExitTwo) {
  writeFile("some.txt", "linkhost operation sequence 1\nlinkProcess 0\n");
  const std::vector<std::vector<std::string>> wrong = {
      {NATIVE_MODULE_PATH, "--in-process"},
      {NATIVE_MODULE_PATH, "--replay", "some.txt", "--against", NATIVE_MODULE_PATH},
      {NATIVE_MODULE_PATH, "--replay", "some.txt", "--json"},
      {NATIVE_MODULE_PATH, "--against", NATIVE_MODULE_PATH, "--junit", "x.xml"},
      {NATIVE_MODULE_PATH, "--against", "missing.so"},
  };
  for (const auto& arguments : wrong) {
    const ProgramResult result = validate(arguments);
    EXPECT_EQ(result.status, 2) << result.out << result.err;
    EXPECT_EQ(result.out, "");
    EXPECT_NE(result.err, "");
  }
}

}  // namespace
