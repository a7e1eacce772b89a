// linkhost as a user runs it: renders through the native module's links,
// the built-in demo, module inspection and every way a run can go wrong.
#include <gtest/gtest.h>
#include <sndfile.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/linkhost/run_program.h"
#include "tests/linkhost/sound_files.h"
#include "tests/linkhost/work_directory.h"

namespace fs = std::filesystem;

namespace {

// Each test works in a directory of its own, which it leaves empty of
// everything but what it made.
class Linkhost : public InWorkDirectory {
 protected:
  // Puts the program's path in front of the arguments and runs it in the test's own directory, so
  // the relative names in a test, such as "in.wav", mean files under path(). The vector is taken
  // by value because it is changed here.
  ProgramResult linkhost(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), LINKHOST_PATH);
    return runProgram(arguments, directory);
  }

  // Renders `arguments` and reads the output back.
  Sound render(std::vector<std::string> arguments,
               const std::string& output = "out.wav") {
    // linkhost() later puts the program before this, so {"in.wav"} ends up as: program, render,
    // in.wav, -o, out.wav, --quiet. The caller's options stay between the command and the output.
    arguments.insert(arguments.begin(), "render");
    arguments.insert(arguments.end(), {"-o", output, "--quiet"});
    const ProgramResult result = linkhost(arguments);
    // EXPECT rather than ASSERT, because googletest's ASSERT macros return without a value and
    // cannot stand in a function that returns one. After a failure the caller therefore still gets
    // a Sound, and its own checks go on to run.
    EXPECT_EQ(result.status, 0) << result.err;
    Sound sound;
    EXPECT_TRUE(readSound(path(output), sound)) << output;
    return sound;
  }
};

// Unequal lengths already count as a failure, but the loop still compares the part both have and
// never reads past the shorter one.
double largestDifference(const std::vector<double>& a, const std::vector<double>& b) {
  EXPECT_EQ(a.size(), b.size());
  double largest = 0.0;
  for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i)
    largest = std::max(largest, std::fabs(a[i] - b[i]));
  return largest;
}

// The figure `name` ("mean", "rms", "peak") of `stage` ("before", "after")
// for `channel` in a --json summary.
double summaryFigure(const std::string& json, const std::string& channel,
                     const std::string& stage, const std::string& name) {
  // The lazy .*? stops at the first such stage after the channel, and since it does not cross a
  // line break, both must stand on one line of the JSON. [^}]* keeps the search for the figure
  // inside that stage's braces, so asking for "before" cannot pick up a figure from "after". The
  // names go into the pattern unescaped, so they must hold no regex characters.
  const std::regex pattern("\"channel\": \"" + channel + "\".*?\"" + stage +
                           "\": \\{[^}]*\"" + name + "\": ([-+0-9.eE]+)");
  std::smatch match;
  if (!std::regex_search(json, match, pattern)) {
    ADD_FAILURE() << "no " << stage << " " << name << " for " << channel << " in "
                  << json;
    // NAN compares false with everything, so a caller's EXPECT_NEAR fails too instead of passing
    // on a made-up figure.
    return NAN;
  }
  // The capture holds the number's text with its sign and exponent, which is why the character
  // class in the pattern lets both through.
  return std::stod(match[1]);
}

// The filter has to carry its state from one block to the next, separately for each channel. If it
// restarted at a block's edge, the output would depend on --frames and leave the plain loop's
// result.
TEST_F(Linkhost, DcFilterMatchesAPlainLoopWhateverTheBlockSize) {
  // 3001 frames: many whole blocks and a short last one for every size.
  Sound input = noiseWithOffset(3001, 2, 0.5, 0.25, 1);
  writeSound(path("in.wav"), input);
  const std::vector<double> expected = dcFiltered(input.samples);
  // 256 is the most --frames accepts and 1 the least. 3001 frames make 11 blocks of 256 and 185
  // left over, 30 of 100 and 1 left over, or 11 of 255 and 196 left over.
  for (const char* frames : {"256", "1", "100", "255"}) {
    SCOPED_TRACE(std::string("--frames ") + frames);
    const Sound output = render({"in.wav", "--dc-filter", "--frames", frames});
    EXPECT_EQ(output.format, SF_FORMAT_WAV | SF_FORMAT_DOUBLE);
    EXPECT_EQ(output.channels, 2);
    // So tight a bound works only because the output here is 64-bit float: 16-bit samples would
    // already be off by up to half of 1/32768, about 1.5e-5.
    EXPECT_LE(largestDifference(output.samples, expected), 1e-12);
  }
}

// Three inputs of different type, length and channel count are added sample by sample, and the
// result must equal the sum worked out here to the last bit.
TEST_F(Linkhost, SumsInputsSpreadingMonoAndPaddingShorterOnes) {
  // Values a 16-bit file holds exactly, so the sum is exact too.
  Sound stereo;
  // 1/256 is 128 steps of 1/32768, and the mono file's 1/1024 is 32 steps, so 16-bit PCM stores
  // both without rounding.
  for (int i = 0; i < 1000; ++i)
    stereo.samples.insert(stereo.samples.end(), {(i % 64) / 256.0, -(i % 32) / 256.0});
  stereo.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  Sound mono;
  mono.channels = 1;
  mono.format = SF_FORMAT_FLAC | SF_FORMAT_PCM_16;
  for (int i = 0; i < 600; ++i) mono.samples.push_back((i % 7) / 1024.0);
  Sound shortest;
  // This is the widest of the three encodings, so out.wav becomes 32-bit float. That holds each
  // sum exactly: they are multiples of 1/1024 and stay below 1.
  shortest.format = SF_FORMAT_AIFF | SF_FORMAT_FLOAT;
  for (int i = 0; i < 300; ++i)
    shortest.samples.insert(shortest.samples.end(), {0.125, 0.5});
  writeSound(path("stereo.wav"), stereo);
  writeSound(path("mono.flac"), mono);
  writeSound(path("short.aiff"), shortest);

  // With blocks of 128, the 300-frame input ends 44 frames into its third block and the 600-frame
  // one 88 frames into its fifth, so the padding has to begin in the middle of a block.
  const Sound output =
      render({"stereo.wav", "mono.flac", "short.aiff", "--frames", "128"});
  // The longest input sets the length of the output.
  ASSERT_EQ(output.frames(), 1000u);
  // Frame 100, for example: left is 36/256 + 2/1024 + 0.125 = 0.267578125, and right is -4/256 +
  // 2/1024 + 0.5 = 0.486328125.
  std::vector<double> expected = stereo.samples;
  // Mono goes to both channels at full level, neither halved nor scaled for equal power.
  for (std::size_t frame = 0; frame < 600; ++frame) {
    expected[2 * frame] += mono.samples[frame];
    expected[2 * frame + 1] += mono.samples[frame];
  }
  // Both vectors are interleaved stereo, so one index serves for both. From frame 300 on, the
  // short input adds nothing.
  for (std::size_t i = 0; i < shortest.samples.size(); ++i)
    expected[i] += shortest.samples[i];
  EXPECT_EQ(output.samples, expected);
}

TEST_F(Linkhost, MuteSilencesTheLinkWithOrWithoutTheFilter) {
  // The input has an offset of 0.3 so that a filter still fed with it, or one whose state leaks
  // out after the mute, would show as samples other than zero.
  writeSound(path("in.wav"), noiseWithOffset(700, 2, 0.5, 0.3, 2));
  for (const auto& options : std::vector<std::vector<std::string>>{
           {"in.wav", "--mute"}, {"in.wav", "--mute", "--dc-filter"}}) {
    const Sound output = render(options);
    // 700 frames of two channels make 1400 samples, and each must be exactly zero rather than
    // merely quiet.
    EXPECT_EQ(output.samples, std::vector<double>(1400, 0.0));
  }
}

TEST_F(Linkhost, WritesTheFormatTheNameAndOptionsAskFor) {
  writeSound(path("in.wav"), noiseWithOffset(500, 2, 0.5, 0.0, 3));
  struct Case {
    std::string output;
    std::vector<std::string> options;
    int format;
    // The largest error allowed for one sample; 0.0 asks for an exact copy.
    double precision;
  };
  // out.WAV shows that the extension's case does not matter, and out.data that --type decides
  // where the extension says nothing. FLAC falls back to 24 bits because it cannot hold the
  // input's 64-bit float. Rounding a sample below 1 to 32-bit float costs at most about 3e-8, well
  // within the 1e-7 allowed.
  const Case cases[] = {
      {"out.wav", {}, SF_FORMAT_WAV | SF_FORMAT_DOUBLE, 0.0},
      {"out.WAV",
       {"--sample-format", "pcm16"},
       SF_FORMAT_WAV | SF_FORMAT_PCM_16,
       1.5 / 32768},  // rounding after a dither of up to 1 LSB
      {"out.flac", {}, SF_FORMAT_FLAC | SF_FORMAT_PCM_24, 1.5 / 8388608},
      {"out.aiff", {"--sample-format", "float"}, SF_FORMAT_AIFF | SF_FORMAT_FLOAT, 1e-7},
      {"out.data", {"--type", "au"}, SF_FORMAT_AU | SF_FORMAT_DOUBLE, 0.0},
  };
  // The reference is what the file holds, read back, not the noise in memory. Anything lost in
  // writing in.wav is then not charged to linkhost.
  Sound input;
  ASSERT_TRUE(readSound(path("in.wav"), input));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    std::vector<std::string> arguments = {"in.wav"};
    arguments.insert(arguments.end(), c.options.begin(), c.options.end());
    const Sound output = render(arguments, c.output);
    EXPECT_EQ(output.format, c.format);
    EXPECT_LE(largestDifference(output.samples, input.samples), c.precision);
  }
}

TEST_F(Linkhost, ReportsClippingAndIntegerFormatsClipRatherThanWrap) {
  Sound loud;
  // Only the left channel goes past full scale, so 100 frames must be reported as 100 clipped
  // samples, not 200.
  for (int i = 0; i < 100; ++i) loud.samples.insert(loud.samples.end(), {1.5, 0.5});
  writeSound(path("loud.wav"), loud);
  // Run directly, because render() hands back only the sound and this test needs the summary on
  // standard output.
  const ProgramResult result =
      linkhost({"render", "loud.wav", "-o", "out.wav", "--sample-format", "pcm16"});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_NE(result.out.find("yes, 100 samples"), std::string::npos) << result.out;
  Sound output;
  ASSERT_TRUE(readSound(path("out.wav"), output));
  // Clipped, 1.5 becomes 32767/32768, about 0.99997. Wrapped, it would be 49152 - 65536 = -16384
  // steps, which reads back as -0.5.
  EXPECT_GT(output.samples[0], 0.99);
  // 0.5 is exactly 16384 steps of 1/32768, so it must come through unchanged although dither is on
  // by default.
  EXPECT_EQ(output.samples[1], 0.5);
}

// With no input, render makes its own signal with an offset of 0.3 in both channels, turns the
// filter on without being asked and picks the file name itself.
TEST_F(Linkhost, DemoRendersToItsDefaultFileAndRemovesTheOffset) {
  const ProgramResult result = linkhost({"render", "--json"});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_NE(result.out.find("\"name\": \"linkhost-demo.wav\""), std::string::npos);
  EXPECT_NE(result.out.find("\"dc_filter\": true"), std::string::npos);
  for (const char* channel : {"left", "right"}) {
    SCOPED_TRACE(channel);
    // The means on either side of the link show that the filter really took the offset out, which
    // "dc_filter": true alone would not prove.
    EXPECT_NEAR(summaryFigure(result.out, channel, "before", "mean"), 0.3, 1e-3);
    EXPECT_NEAR(summaryFigure(result.out, channel, "after", "mean"), 0.0, 1e-3);
  }
  Sound demo;
  ASSERT_TRUE(readSound(path("linkhost-demo.wav"), demo));
  // 88200 frames are two seconds at 44100 Hz.
  EXPECT_EQ(demo.frames(), 88200u);
  // The whole directory is compared, so a leftover temporary file fails the test as well.
  EXPECT_EQ(entries(), std::vector<std::string>{"linkhost-demo.wav"});

  // The text summary names the file, and the filter can be left off.
  const ProgramResult plain = linkhost({"render", "--no-dc-filter", "-o", "plain.wav"});
  ASSERT_EQ(plain.status, 0) << plain.err;
  EXPECT_NE(plain.out.find("plain.wav"), std::string::npos);
  EXPECT_NE(plain.out.find("no treatment"), std::string::npos) << plain.out;
}

TEST_F(Linkhost, PlotsTheSumBeforeAndAfterAsAPng) {
  const ProgramResult result =
      linkhost({"render", "-o", "demo.wav", "--plot", "demo.png"});
  ASSERT_EQ(result.status, 0) << result.err;
  const std::string picture = contents(path("demo.png"));
  // A bare signature or an empty image stays well under 1000 bytes, so this asks for a picture
  // with real content.
  ASSERT_GT(picture.size(), 1000u);
  // These eight bytes open each PNG file.
  EXPECT_EQ(picture.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  // The names are listed alphabetically, not in the order of the command line, because the
  // comparison depends on the order entries() gives them.
  EXPECT_EQ(entries(), (std::vector<std::string>{"demo.png", "demo.wav"}));
}

// What a failed run must leave: one line on standard error, a non-zero exit
// and an existing output exactly as it was, with no temporary file beside it.
struct Failure {
  std::string what;
  std::vector<std::string> arguments;
  // In the table below, 2 goes with a command line that is refused, such as an unknown option, and
  // 1 with a file or module that fails, such as a missing input. A plot range past the end counts
  // as 2 too, although it takes the input's length to find out.
  int status;
  std::string reason;  // a part of the one line
};

// Each case runs against the same prepared directory and differs only in its arguments. The
// fixtures are set up once; the outputs to be kept are written afresh before each run.
TEST_F(Linkhost, BadRunsSayWhyInOneLineAndLoseNothing) {
  writeSound(path("in.wav"), noiseWithOffset(300, 2, 0.5, 0.0, 4));
  Sound mono = noiseWithOffset(300, 1, 0.5, 0.0, 5);
  // Every other sound here has 44100 Hz, so this file is the one that makes the rates differ.
  mono.sampleRate = 48000;
  writeSound(path("48k.wav"), mono);
  writeSound(path("three.wav"), noiseWithOffset(300, 3, 0.5, 0.0, 6));
  writeText(path("notes.txt"), "not a sound\n");
  // The extension looks right, so the loader itself has to reject the contents. The messages
  // expected below show ./ before a bare module name: the dynamic loader takes a name without a
  // slash as one to look up in its library path, not in the current directory.
  writeText(path("notes.so"), "not a module\n");
  fs::create_directory(path("folder"));
  // Its name carries a valid extension, so the run gets past choosing a type and has to fail on
  // the directory itself.
  fs::create_directory(path("folder.wav"));
  // Opening a FIFO to read blocks until someone writes to it. A run that tried to load this one
  // would hang, so it has to be turned away for its file type before it is opened.
  ASSERT_EQ(mkfifo(path("pipe.so").c_str(), 0600), 0);
  const std::string kept = "an earlier render that must survive";
  // Each reason is matched as part of the line, so several cases quote only its telling words.
  // in.wav has 300 frames, and 300 / 44100 gives the 0.006802721088 s named for the range past the
  // end. The range 0.001:0.00101 runs from frame 44.1 to 44.541 and so cannot hold two frames.
  const std::vector<Failure> failures = {
      {"missing input",
       {"render", "gone.wav", "-o", "out.wav"},
       1,
       "cannot read gone.wav"},
      {"unreadable input",
       {"render", "notes.txt", "-o", "out.wav"},
       1,
       "cannot read notes.txt"},
      {"directory input", {"render", "folder", "-o", "out.wav"}, 1, "it is a directory"},
      {"three channels", {"render", "three.wav", "-o", "out.wav"}, 1, "has 3 channels"},
      {"sample rates differ",
       {"render", "in.wav", "48k.wav", "-o", "out.wav"},
       1,
       "inputs differ in sample rate: in.wav is 44100 Hz, 48k.wav is 48000 Hz"},
      {"unknown format",
       {"render", "in.wav", "-o", "out.xyz"},
       2,
       "cannot tell the type of out.xyz from its extension: give -t TYPE (wav, aiff,"},
      {"no extension",
       {"render", "in.wav", "-o", "out"},
       2,
       "cannot tell the type of out from its extension: give -t TYPE (wav, aiff,"},
      {"standard output with no type",
       {"render", "in.wav", "-o", "-"},
       2,
       "writing to standard output needs -t TYPE (wav, aiff,"},
      {"unknown type",
       {"render", "in.wav", "-o", "out.wav", "-t", "tape"},
       2,
       "-t/--type takes one of wav, aiff, au, caf, w64, rf64, flac, ogg, opus, mp3, "
       "mat, raw, not \"tape\""},
      // Only the open input tells the rate a format must hold.
      {"sample format the type cannot hold",
       {"render", "in.wav", "-o", "out.flac", "--sample-format", "double"},
       1,
       "FLAC cannot hold 64-bit float"},
      {"unknown sample format",
       {"render", "in.wav", "-o", "out.wav", "--sample-format", "pcm12"},
       2,
       "--sample-format takes one of pcm16, pcm24, pcm32, float, double, vorbis, opus, "
       "mp3, not \"pcm12\""},
      {"sox's bits of no sample format",
       {"render", "in.wav", "-o", "out.wav", "-b", "8"},
       2,
       "-b/--bits takes one of 16, 24, 32, 64, not \"8\""},
      {"sox's encoding of no sample format",
       {"render", "in.wav", "-o", "out.wav", "-e", "mu-law", "-b", "16"},
       2,
       "-e/--encoding takes one of signed-integer, floating-point, not \"mu-law\""},
      {"sox's spelling of no sample format",
       {"render", "in.wav", "-o", "out.wav", "-e", "floating-point", "-b", "16"},
       2,
       "-e floating-point -b 16 names no sample format (-b 16, 24 or 32 for "
       "signed-integer, -b 32 or 64 for floating-point)"},
      {"an encoding with no size",
       {"render", "in.wav", "-o", "out.wav", "-e", "signed-integer"},
       2,
       "-e signed-integer names no sample format"},
      {"the sample format named twice",
       {"render", "in.wav", "-o", "out.wav", "--sample-format", "pcm16", "-b", "16"},
       2,
       "--sample-format and -b/-e both name the output's samples; give one"},
      {"module is missing",
       {"render", "in.wav", "-o", "out.wav", "--module", "nowhere.so"},
       1,
       "cannot load module nowhere.so: ./nowhere.so: cannot open shared object file"},
      {"module is not a module",
       {"render", "in.wav", "-o", "out.wav", "-m", "notes.so"},
       1,
       "cannot load module notes.so: ./notes.so: "},
      {"module is a FIFO",
       {"info", "pipe.so"},
       1,
       "cannot load module pipe.so: not a regular file"},
      {"module lacks the factory",
       {"info", STAND_IN_PATH},
       1,
       "is not a module of this link type: " STAND_IN_PATH ": undefined symbol: "
       "CreateZelmLinkHandler"},
      {"factory returns null",
       {"render", "in.wav", "-o", "out.wav", "-m", NULL_FACTORY_MODULE_PATH},
       1,
       "the factory CreateZelmLinkHandler returned no handler"},
      {"module crashes",
       {"render", "in.wav", "-o", "out.wav", "--frames", "100", "-m",
        CRASHING_MODULE_PATH},
       1,
       "linkhost: the module's process crashed with SIGSEGV (Segmentation fault) during "
       "AudioLink::Process; out.wav was not written"},
      {"output directory missing",
       {"render", "in.wav", "-o", "nowhere/out.wav"},
       1,
       "cannot write nowhere/out.wav: No such file or directory"},
      {"output is a directory",
       {"render", "in.wav", "-o", "folder.wav"},
       1,
       "cannot write folder.wav: it is a directory"},
      {"plot directory missing",
       {"render", "in.wav", "-o", "out.wav", "--plot", "nowhere/p.png"},
       1,
       "cannot write nowhere/p.png: No such file or directory"},
      {"plot of another type",
       {"render", "in.wav", "-o", "out.wav", "--plot", "p.jpg"},
       2,
       "--plot writes a PNG: it takes FILE.png, or - for standard output, not "
       "\"p.jpg\""},
      {"plot with no extension",
       {"response", "--plot", "./out"},
       2,
       "--plot writes a PNG: it takes FILE.png, or - for standard output, not "
       "\"./out\""},
      {"plot and sound both on standard output",
       {"render", "in.wav", "-o", "-", "-t", "au", "--plot", "-"},
       2,
       "-o and --plot cannot both write to standard output"},
      {"JSON beside the sound on standard output",
       {"render", "in.wav", "-o", "-", "-t", "au", "--json"},
       2,
       "--json cannot share standard output with the sound (-o -): write the summary "
       "with --json-file FILE"},
      {"JSON beside the plot on standard output",
       {"response", "--plot", "/dev/stdout", "--json"},
       2,
       "--json cannot share standard output with the plot (--plot -): write the "
       "report with --json-file FILE"},
      {"JSON file on standard output",
       {"info", "--json-file", "-"},
       2,
       "--json-file takes the FILE to write the JSON to, not \"-\" (--json writes it "
       "to standard output)"},
      {"JSON given a file",
       {"render", "in.wav", "-o", "out.wav", "--json=out.json"},
       2,
       "--json takes no value (--json-file FILE writes the JSON to FILE)"},
      {"JSON file over the output",
       {"render", "in.wav", "-o", "out.wav", "--json-file", "./out.wav"},
       1,
       "the JSON summary and the output cannot both be out.wav"},
      {"validate's old JSON file",
       {"validate", NATIVE_MODULE_PATH, "--json", "out.json"},
       2,
       "--json takes no FILE: write --json-file out.json for the JSON in out.json, or "
       "--json alone for standard output"},
      {"validate's old JSON on standard output",
       {"validate", NATIVE_MODULE_PATH, "--json", "-"},
       2,
       "--json takes no FILE: --json alone writes the JSON to standard output"},
      {"colour of no kind",
       {"response", "--color", "sometimes"},
       2,
       "--color takes auto, always or never, not \"sometimes\""},
      {"a rate response does not take",
       {"response", "-r", "999"},
       2,
       "--rate takes a whole number of Hz from 1000 to 768000, not \"999\""},
      {"help for no command",
       {"help", "rendr"},
       2,
       "unknown command \"rendr\"; did you mean render?"},
      {"plot range past the end",
       {"render", "in.wav", "-o", "out.wav", "--plot", "p.png", "--plot-range", "0.5:1"},
       2,
       "--plot-range starts at 0.5 s, past the end of the render (0.006802721088 s)"},
      {"plot range of less than two frames",
       {"render", "in.wav", "-o", "out.wav", "--plot", "p.png", "--plot-range",
        "0.001:0.00101"},
       2,
       "--plot-range 0.001:0.00101 holds fewer than two frames at 44100 Hz"},
      {"plot range backwards",
       {"render", "--plot", "p.png", "--plot-range", "0.2:0.1"},
       2,
       "--plot-range needs START before END, not \"0.2:0.1\""},
      {"plot range empty",
       {"render", "--plot", "p.png", "--plot-range=1:1"},
       2,
       "needs START before END, not \"1:1\""},
      {"plot range without --plot",
       {"render", "--plot-range", "0:1"},
       2,
       "--plot-range needs --plot FILE.png"},
      {"frames zero", {"render", "--frames", "0"}, 2, "--frames takes a whole number"},
      {"frames too many", {"render", "--frames=257"}, 2, "from 1 to 256, not \"257\""},
      {"frames not a number", {"render", "--frames", "12x"}, 2, "not \"12x\""},
      {"frames negative", {"render", "--frames", "-4"}, 2, "not \"-4\""},
      {"frames missing", {"render", "--frames"}, 2, "--frames needs a value"},
      {"input without output", {"render", "in.wav"}, 2, "render needs -o OUTPUT"},
      {"unknown option", {"render", "--loud"}, 2, "unknown option --loud"},
      {"unknown command", {"sing"}, 2, "unknown command \"sing\""},
      {"no command", {}, 2, "no command given"},
      {"plot range missing",
       {"render", "--plot", "p.png", "--plot-range"},
       2,
       "needs a value"},
      {"plot range abc",
       {"render", "--plot", "p.png", "--plot-range", "abc"},
       2,
       "--plot-range takes START:END in seconds from 0, e.g. 0.5:0.75, not \"abc\""},
      {"plot range 1",
       {"render", "--plot", "p.png", "--plot-range", "1"},
       2,
       "--plot-range takes START:END in seconds from 0, e.g. 0.5:0.75, not \"1\""},
      {"plot range 1:",
       {"render", "--plot", "p.png", "--plot-range", "1:"},
       2,
       "--plot-range takes START:END in seconds from 0, e.g. 0.5:0.75, not \"1:\""},
      {"plot range :2",
       {"render", "--plot", "p.png", "--plot-range", ":2"},
       2,
       "--plot-range takes START:END in seconds from 0, e.g. 0.5:0.75, not \":2\""},
      {"plot range -1:2",
       {"render", "--plot", "p.png", "--plot-range", "-1:2"},
       2,
       "--plot-range takes START:END in seconds from 0, e.g. 0.5:0.75, not \"-1:2\""},
      {"plot range 0:1:2",
       {"render", "--plot", "p.png", "--plot-range", "0:1:2"},
       2,
       "--plot-range takes START:END in seconds from 0, e.g. 0.5:0.75, not \"0:1:2\""},
      {"plot range 0:nan",
       {"render", "--plot", "p.png", "--plot-range", "0:nan"},
       2,
       "--plot-range takes START:END in seconds from 0, e.g. 0.5:0.75, not \"0:nan\""},
      {"plot range 0:inf",
       {"render", "--plot", "p.png", "--plot-range", "0:inf"},
       2,
       "--plot-range takes START:END in seconds from 0, e.g. 0.5:0.75, not \"0:inf\""},
      {"plot range 0,1:2",
       {"render", "--plot", "p.png", "--plot-range", "0,1:2"},
       2,
       "--plot-range takes START:END in seconds from 0, e.g. 0.5:0.75, not \"0,1:2\""},
      {"filter both ways",
       {"render", "--dc-filter", "--no-dc-filter"},
       2,
       "--dc-filter and --no-dc-filter contradict each other"},
  };
  for (const Failure& failure : failures) {
    SCOPED_TRACE(failure.what);
    // Written again for each case, so damage done by one run is reported there and not in the
    // cases after it. out.flac is there for the case that names it as its output.
    writeText(path("out.wav"), kept);
    writeText(path("out.flac"), kept);
    // Taken after both files are written and just before the run. Anything an earlier case left
    // behind is then part of this snapshot and is reported only once.
    const std::vector<std::string> before = entries();
    const ProgramResult result = linkhost(failure.arguments);
    EXPECT_EQ(result.status, failure.status);
    // rfind with position 0 can match only at the very start, so this asks whether the line begins
    // with the program's name.
    EXPECT_EQ(result.err.rfind("linkhost: ", 0), 0u) << result.err;
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
    EXPECT_NE(result.err.find(failure.reason), std::string::npos) << result.err;
    // This also covers the cases that send the sound or the plot to standard output: they have to
    // fail before the first byte goes out.
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(contents(path("out.wav")), kept);
    EXPECT_EQ(contents(path("out.flac")), kept);
    // Catches temporary files, but also a plot such as p.png written before the run failed.
    EXPECT_EQ(entries(), before);
  }
}

// Opening the output must not truncate take.wav while it is still to be read, and the finished
// render must then take its place.
TEST_F(Linkhost, ReplacesAnExistingOutputEvenWhenItIsTheInput) {
  Sound input = noiseWithOffset(400, 2, 0.5, 0.2, 7);
  writeSound(path("take.wav"), input);
  const Sound output = render({"take.wav", "--dc-filter"}, "take.wav");
  // The expected samples come from memory, since the file that held the input has been overwritten
  // by now.
  EXPECT_LE(largestDifference(output.samples, dcFiltered(input.samples)), 1e-12);
  EXPECT_EQ(entries(), std::vector<std::string>{"take.wav"});
}

TEST_F(Linkhost, InfoShowsWhatAHostSees) {
  const ProgramResult text = linkhost({"info"});
  ASSERT_EQ(text.status, 0) << text.err;
  // Each line is looked for on its own, so their order and any further lines are free. The colour
  // is a Windows COLORREF, 0x00BBGGRR: in 0x00800000 the 0x80 is the blue byte, hence 128.
  for (const char* line : {
           "type:     audio",
           "version:  Orvasel version 1.00 by Halvick.",
           "colour:   0x00800000 (red 0, green 0, blue 128)",
           "  input: 12 x 12",
           "  output: 12 x 12",
           "  id 1: Information: Machine is muted. Unmute for sound.",
           "  id 2: Warning: Machine has DC offset.",
           "  id 3: Information: Machine is DC filter corrected. UnDC to remove filter.",
           "  icon: 17 x 17",
           "  0. Set Properties...",
           "  1. Signal Analysis...",
           "  0. Mute Audio",
           "  1. Apply DC Filter",
           "legend: a=#29BD94 b=#101010 c=#FFFFFF",
       })
    EXPECT_NE(text.out.find(line), std::string::npos) << line << "\n" << text.out;

  // The same module, this time named by its path. JSON has no hexadecimal numbers, so the colour
  // 0x00800000 appears as 8388608.
  const ProgramResult json = linkhost({"info", "--json", "--module", NATIVE_MODULE_PATH});
  ASSERT_EQ(json.status, 0) << json.err;
  for (const char* field : {
           "\"kind\": \"native\"",
           "\"type\": \"audio\"",
           "\"version\": \"Orvasel version 1.00 by Halvick.\"",
           "\"colour\": {\"colorref\": 8388608, \"red\": 0, \"green\": 0, \"blue\": 128}",
           "\"handler_menu\": [\"Set Properties...\", \"Signal Analysis...\"]",
           "\"link_menu\": [\"Mute Audio\", \"Apply DC Filter\"]",
           "{\"id\": 2, \"text\": \"Warning: Machine has DC offset.\", \"icon\": "
           "{\"width_px\": 17, \"height_px\": 17",
           "\"#29BD94\"",
       })
    EXPECT_NE(json.out.find(field), std::string::npos) << field << "\n" << json.out;
}

// With no --sample-format given, the finest encoding among the inputs decides. If the output's
// type cannot hold it, the nearest finer one is taken, and failing that the finest the type has.
TEST_F(Linkhost, TheOutputKeepsTheWidestInputsEncodingAsFarAsItsTypeHoldsIt) {
  // Each file gets the same noise from the same seed, so the inputs differ in their encoding
  // alone.
  const auto writeInput = [this](const std::string& name, int format) {
    Sound sound = noiseWithOffset(400, 2, 0.5, 0.0, 7);
    sound.format = format;
    writeSound(path(name), sound);
  };
  writeInput("pcm16.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16);
  writeInput("pcm24.aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_24);
  writeInput("pcm32.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_32);
  writeInput("float.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT);
  writeInput("u8.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_U8);
  writeInput("vorbis.ogg", SF_FORMAT_OGG | SF_FORMAT_VORBIS);
  // Raw files have no header. At two channels of 24 bits a frame takes 6 bytes, so 2400 bytes are
  // 400 whole frames.
  writeText(path("a.raw"), std::string(2400, '\1'));
  struct Case {
    std::vector<std::string> arguments;
    std::string output;
    int format;
  };
  // 8-bit input gives 16-bit output, the smallest PCM that --sample-format offers, and Vorbis
  // gives 32-bit float. The last case has no input and shows that the demo is written as 64-bit
  // float.
  const Case cases[] = {
      {{"pcm24.aiff"}, "out.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_24},
      {{"pcm16.wav"}, "out.aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_16},
      {{"pcm16.wav", "pcm24.aiff"}, "out.aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_24},
      {{"pcm24.aiff", "float.wav"}, "out.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT},
      {{"pcm32.wav"}, "out.au", SF_FORMAT_AU | SF_FORMAT_PCM_32},
      {{"u8.wav"}, "out.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16},
      {{"vorbis.ogg"}, "out.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT},
      // MAT5 holds no 24-bit PCM: the nearest finer format.
      {{"pcm24.aiff"}, "out.mat", SF_FORMAT_MAT5 | SF_FORMAT_PCM_32},
      // FLAC holds nothing finer than 24-bit PCM: the finest it holds.
      {{"float.wav"}, "out.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_24},
      {{"pcm32.wav"}, "out.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_24},
      {{"pcm24.aiff", "--sample-format", "pcm16"},
       "out.wav",
       SF_FORMAT_WAV | SF_FORMAT_PCM_16},
      {{"--raw-input", "44100,2,pcm24", "a.raw"},
       "out.wav",
       SF_FORMAT_WAV | SF_FORMAT_PCM_24},
      {{}, "demo.wav", SF_FORMAT_WAV | SF_FORMAT_DOUBLE},
  };
  for (const Case& c : cases) {
    std::string trace = c.output + " from";
    for (const std::string& argument : c.arguments) trace += " " + argument;
    SCOPED_TRACE(trace);
    // libsndfile may report the byte order in the format as well. Those bits are masked out
    // because only the type and the encoding matter here.
    EXPECT_EQ(render(c.arguments, c.output).format & ~SF_FORMAT_ENDMASK, c.format);
    // Several cases write out.wav. Without this, a run that wrote nothing could be judged by the
    // file of the case before it.
    fs::remove(path(c.output));
  }
  // Samples that came in at the output's width pass unchanged: they are on
  // its grid, and no dither is added to them.
  Sound original;
  // Read back rather than taken from the noise, because writing the 24-bit file has already
  // rounded the samples.
  ASSERT_TRUE(readSound(path("pcm24.aiff"), original));
  EXPECT_EQ(render({"pcm24.aiff"}, "out.wav").samples, original.samples);
}

TEST_F(Linkhost, IntegerOutputsAreDitheredTheSameWayEveryTimeUnlessToldNot) {
  // A slow tone a few LSB of 16 bits high, where plain rounding's error
  // follows the signal.
  Sound quiet;
  constexpr double lsb = 1.0 / 32768;
  for (int i = 0; i < 20000; ++i) {
    // The crest lies at 3.3 steps on the left and 2.31 on the right, where the tone is inverted.
    // Neither is a whole step, so nearly every sample has something to round.
    const double sample = 3.3 * lsb * std::sin(2 * M_PI * 50 * i / 44100.0);
    quiet.samples.insert(quiet.samples.end(), {sample, -0.7 * sample});
  }
  writeSound(path("quiet.wav"), quiet);
  const Sound rounded =
      render({"quiet.wav", "--sample-format", "pcm16", "--no-dither"}, "rounded.wav");
  ASSERT_EQ(rounded.samples.size(), quiet.samples.size());
  // Without dither each sample goes to the nearest step, so a crest of 3.3 steps becomes 3.
  // nearbyint rounds halves to even in the default rounding mode.
  for (std::size_t i = 0; i < quiet.samples.size(); ++i)
    ASSERT_EQ(rounded.samples[i], std::nearbyint(quiet.samples[i] / lsb) * lsb) << i;

  const Sound dithered = render({"quiet.wav", "--sample-format", "pcm16"}, "a.wav");
  ASSERT_EQ(dithered.samples.size(), quiet.samples.size());
  std::vector<double> errors[2];
  for (std::size_t i = 0; i < quiet.samples.size(); ++i) {
    // Measured in 16-bit steps, so the limits below do not depend on the scale of the samples.
    const double error = (dithered.samples[i] - quiet.samples[i]) / lsb;
    // Up to 1 step from the dither and half a step from the rounding after it.
    ASSERT_LE(std::fabs(error), 1.5) << i;
    // The samples are interleaved: even indices are left, odd ones right.
    errors[i % 2].push_back(error);
  }
  const auto mean = [](const std::vector<double>& values) {
    double sum = 0;
    for (const double value : values) sum += value;
    return sum / double(values.size());
  };
  for (const std::vector<double>& channel : errors) {
    // The error spreads by about 0.5 steps, so the mean of 20000 of them strays by about 0.5 /
    // sqrt(20000) = 0.0035. The limit leaves more than five times that for chance, yet shows a
    // rounding that leans one way.
    EXPECT_NEAR(mean(channel), 0.0, 0.02);
    // The mean square tells the kinds of dither apart. Rounding alone would give about 1/12 =
    // 0.083, and a dither from one uniform draw of a step about 1/6 = 0.167. Two such draws added
    // together give 1/12 + 2/12 = 0.25.
    double power = 0;
    for (const double error : channel) power += error * error;
    // Rounding's 1/12 and the dither's 1/6, whatever the signal.
    EXPECT_NEAR(power / double(channel.size()), 0.25, 0.02);
  }
  // Each channel's dither is its own.
  double product = 0, left = 0, right = 0;
  // The sums for the correlation of both channels' errors. The means need not be subtracted, since
  // they were just shown to be near zero. Equal errors in both channels would give 1, while
  // independent ones stay around 1 / sqrt(20000) = 0.007.
  for (std::size_t i = 0; i < errors[0].size(); ++i) {
    product += errors[0][i] * errors[1][i];
    left += errors[0][i] * errors[0][i];
    right += errors[1][i] * errors[1][i];
  }
  EXPECT_LT(std::fabs(product / std::sqrt(left * right)), 0.05);
  // The same render, in blocks of any size, dithers the same way.
  EXPECT_EQ(render({"quiet.wav", "--sample-format", "pcm16", "--frames", "37"}, "b.wav")
                .samples,
            dithered.samples);
  // The bytes of the whole files are compared, so the header must not depend on the block size,
  // the file's name or the time of the run either.
  EXPECT_EQ(contents(path("b.wav")), contents(path("a.wav")));
}

TEST_F(Linkhost, LossyTypesTakeAQualityAndOtherTypesRefuseIt) {
  Sound second = noiseWithOffset(48000, 2, 0.3, 0.0, 9);
  // Opus accepts only a few sample rates; 48000 Hz is one of them and 44100 Hz is not.
  second.sampleRate = 48000;
  writeSound(path("in.wav"), second);
  for (const std::string type : {"ogg", "opus", "mp3"}) {
    SCOPED_TRACE(type);
    // Renders at the given quality and returns the size of the file, which stands in for the
    // quality: a better setting spends more bytes on the same second of noise.
    const auto size = [&](const std::vector<std::string>& quality) {
      std::vector<std::string> arguments = {"in.wav"};
      arguments.insert(arguments.end(), quality.begin(), quality.end());
      render(arguments, "out." + type);
      return fs::file_size(path("out." + type));
    };
    const auto low = size({"-C", "1"});  // as sox spells it
    // With no option the size must fall strictly between the other two, so the default is neither
    // end of the scale.
    const auto standard = size({});
    const auto high = size({"--quality", "9.5"});
    EXPECT_LT(low, standard);
    EXPECT_LT(standard, high);
    // The refused runs below check that out.ogg does not exist, so the one made here has to go
    // first.
    fs::remove(path("out." + type));
  }
  struct Case {
    std::string output;
    std::string quality;
    std::string error;
  };
  const std::string range =
      "linkhost: --quality takes a number from 0 to 10 (10 the best)";
  // For WAV and FLAC the value itself is valid, and it is the type that is refused, even with a
  // quality of 0. The encoding named in the message is the one the output would have had from a
  // 64-bit float input. For ogg the type is right and the value is wrong.
  const Case cases[] = {
      {"out.wav", "5",
       "linkhost: --quality (0 to 10) is for the lossy types ogg, opus and mp3, not for "
       "WAV 64-bit float\n"},
      {"out.flac", "0",
       "linkhost: --quality (0 to 10) is for the lossy types ogg, opus and mp3, not for "
       "FLAC 24-bit PCM\n"},
      {"out.ogg", "11", range + ", not \"11\"\n"},
      {"out.ogg", "-1", range + ", not \"-1\"\n"},
      {"out.ogg", "best", range + ", not \"best\"\n"},
      {"out.ogg", "", range + ", not \"\"\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output + " " + c.quality);
    const ProgramResult result =
        linkhost({"render", "in.wav", "-o", c.output, "--quality", c.quality});
    EXPECT_EQ(result.status, 2);
    // The whole of standard error is compared, line end included, so no second message can slip
    // in.
    EXPECT_EQ(result.err, c.error);
    EXPECT_FALSE(fs::exists(path(c.output)));
  }
}

// Each command's help lists its own options, every one of which the
// command takes; linkhost's own lists the commands and points to theirs.
TEST_F(Linkhost, EachCommandsHelpNamesOnlyTheOptionsItTakes) {
  const ProgramResult overview = linkhost({"--help"});
  ASSERT_EQ(overview.status, 0);
  EXPECT_EQ(overview.err, "");
  for (const char* line : {"  render ", "  validate ", "linkhost COMMAND --help",
                           "Exit status: 0 on success"})
    EXPECT_NE(overview.out.find(line), std::string::npos) << line;
  // An option of a single command must not turn up in the general help.
  EXPECT_EQ(overview.out.find("--strictness"), std::string::npos);
  EXPECT_EQ(linkhost({"help"}).out, overview.out);

  // Matches greedily, so --json-file is taken whole and not counted as --json.
  const std::regex longOption("--[a-z][a-z-]*");
  for (const std::string command : {"info", "render", "response", "validate"}) {
    SCOPED_TRACE(command);
    const ProgramResult help = linkhost({command, "--help"});
    ASSERT_EQ(help.status, 0);
    EXPECT_EQ(help.err, "");
    EXPECT_EQ(help.out.rfind("usage: linkhost " + command + " ", 0), 0u) << help.out;
    // Help wins over an error elsewhere on the command line: the unknown option after -h changes
    // nothing.
    EXPECT_EQ(linkhost({command, "-h", "--no-such-option"}).out, help.out);
    EXPECT_EQ(linkhost({"help", command}).out, help.out);
    // A set, because a help text may mention an option several times and each needs to be tried
    // only once.
    std::set<std::string> options(
        std::sregex_token_iterator(help.out.begin(), help.out.end(), longOption),
        std::sregex_token_iterator());
    for (const char* common : {"--quiet", "--json", "--json-file", "--color", "--help"})
      EXPECT_EQ(options.count(common), 1u) << common;
    for (const std::string& option : options) {
      SCOPED_TRACE(option);
      // Each option is tried with nothing after it, so a complaint about a missing value is fine
      // and only "unknown option" fails. Some of these runs are complete ones: render with just
      // --quiet writes the demo into the test's directory.
      EXPECT_EQ(linkhost({command, option}).err.find("unknown option"),
                std::string::npos);
    }
  }
  // From here on this string hides the fixture's render() method within the test.
  const std::string render = linkhost({"render", "--help"}).out;
  for (const char* other : {"--strictness", "--junit", "--rate", "--seed"})
    EXPECT_EQ(render.find(other), std::string::npos) << other;
  EXPECT_EQ(linkhost({"info", "--help"}).out.find("--sample-format"), std::string::npos);
}

}  // namespace

namespace {

// A 16-bit WAV of `frames` frames whose header claims the largest rate a
// header holds: all of it lies within the plot's default stretch.
void writeAbsurdRateWav(const std::string& path, std::size_t frames) {
  // libsndfile first writes a proper file at an ordinary rate; then only the four bytes of the
  // rate are replaced, so the samples and their sizes stay valid.
  Sound sound = noiseWithOffset(frames, 2, 0.5, 0.1, 11);
  sound.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  writeSound(path, sound);
  // Opened for reading as well as writing, because opening for writing alone would empty the file.
  std::fstream file(path, std::ios::binary | std::ios::in | std::ios::out);
  const unsigned char rate[4] = {0xFF, 0xFF, 0xFF, 0x7F};  // 2^31 - 1, little-endian
  // Before it stand 12 bytes of RIFF header, 8 of the chunk's name and size, 2 of the format tag
  // and 2 of the channel count: 24 in all.
  file.seekp(24);  // the fmt chunk's sample rate in a canonical header
  file.write(reinterpret_cast<const char*>(rate), sizeof rate);
  // In a helper, ASSERT leaves only the helper, so the calling test goes on after a failure here.
  ASSERT_TRUE(file.good());
}

// Two runs that differ only in length are compared, so what the program and its libraries need in
// any case cancels out. At the claimed rate even 4,000,000 frames last under 2 ms, which is why a
// limit in seconds alone would not hold the memory down.
TEST_F(Linkhost, PlotMemoryStaysBoundedWhateverRateTheHeaderClaims) {
  writeAbsurdRateWav(path("short.wav"), 1000000);
  writeAbsurdRateWav(path("long.wav"), 4000000);
  long peak[2] = {};
  int run = 0;
  for (const char* input : {"short.wav", "long.wav"}) {
    SCOPED_TRACE(input);
    const ProgramResult result =
        linkhost({"render", input, "-o", "out.wav", "--plot", "out.png", "--quiet"});
    ASSERT_EQ(result.status, 0) << result.err;
    // Held as doubles, 3,000,000 more frames of two channels, before and after the link, would
    // alone take 96,000,000 bytes. The 40 MiB allowed below is less than half of that.
    peak[run++] = result.peakKilobytes;
  }
  // Unbounded, the plot keeps every frame of both streams and their
  // spectra: 3,000,000 frames more cost well over 100 MB more.
  EXPECT_LT(peak[1] - peak[0], 40 * 1024)
      << peak[0] << " KiB, then " << peak[1] << " KiB";
}

}  // namespace
