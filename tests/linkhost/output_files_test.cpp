// Where linkhost's output goes and that none of it is lost: devices, FIFOs,
// standard output and symlinks as targets, standard input and header-less
// samples as sources, a full disk, files too large for their type, FLAC to
// a stream decoding as its file does, and reports to a standard output that
// fails.
#include <FLAC/stream_decoder.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sndfile.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/linkhost/run_program.h"
#include "tests/linkhost/sound_files.h"
#include "tests/linkhost/work_directory.h"

#define STBI_ONLY_PNG
#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#include <stb_image.h>

// Runs the linkhost binary as a child process in a scratch directory and judges each run by its
// exit status, its captured output, the bytes it produced and the names it left behind. A test
// sets up the descriptors of a run, starts a thread that collects the stream, runs linkhost to its
// end, and only then asks for the collected bytes. The run closes the test's own copies of the
// descriptors it was given, which is what lets the collecting thread see the end of a pipe. The
// bytes are then decoded and compared with the input's samples, with a render into an ordinary
// file, or with what libFLAC and, where installed, sox make of them. Listings of the directory
// show whether a temporary file was left or an old file was touched.
extern char** environ;

namespace fs = std::filesystem;

namespace {

// The render's JSON summary in `text`, parsed; null when there is none.
nlohmann::json summaryIn(const std::string& text) {
  // With exceptions off, text that does not parse gives the library's discarded value instead of
  // throwing. The whole text has to be JSON, so a stray line before or after the summary counts as
  // a failure too.
  return nlohmann::json::parse(text, nullptr, false);
}

// Everything a pipe or a FIFO delivers until its writers are gone, read on
// a thread of its own so that the writer never waits for the test.
class Drain {
 public:
  // Takes the descriptor over.
  explicit Drain(int descriptor) : source(descriptor) { start(); }
  // Opens the FIFO `path` for reading at once, so a writer's open returns.
  explicit Drain(const std::string& path)
      : source(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)) {
    // O_NONBLOCK stays set on the descriptor, so a read while a writer is connected but silent
    // fails with EAGAIN, and the loop in start() goes back to waiting.
    start();
  }
  // A test that returns early through a fatal assertion still has its thread joined here;
  // destroying a joinable std::thread would end the whole test program.
  ~Drain() { finish(); }
  // Returns when the last writer has closed its end. A second call, such as the destructor's,
  // finds the thread already joined and just returns the bytes. The reference is valid as long as
  // the Drain is, so callers that need the bytes longer copy them.
  const std::string& finish() {
    if (reader.joinable()) {
      // A writer that comes and goes ends a wait for one that never came,
      // even if the FIFO's name now belongs to something else.
      const int writer = open(("/proc/self/fd/" + std::to_string(source)).c_str(),
                              O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      // The open works because this object still holds the reading end, and closing at once raises
      // the hang-up that wakes a poll without a time limit. Another writer that is still connected
      // keeps the thread reading until it closes as well.
      if (writer >= 0) close(writer);
      reader.join();
      // Closed after the join, since the thread polls this descriptor until then and its number
      // could otherwise be given to another file.
      close(source);
    }
    return bytes;
  }

 private:
  void start() {
    // The thread appends to bytes without a lock. That holds because finish() looks at them only
    // after the join.
    reader = std::thread([this] {
      char buffer[65536];
      for (;;) {
        // A FIFO reports its end only after a writer has come and gone.
        pollfd readable{source, POLLIN, 0};
        // Waiting comes before reading because a non-blocking read of a FIFO without a writer
        // returns 0, which would pass for the end of a stream that has not begun.
        if (poll(&readable, 1, -1) < 0 && errno != EINTR) return;
        const ssize_t got = read(source, buffer, sizeof buffer);
        // Zero means that the last writer has closed and all it wrote has been read.
        if (got == 0) return;
        if (got > 0) bytes.append(buffer, std::size_t(got));
        if (got < 0 && errno != EAGAIN && errno != EINTR) return;
      }
    });
  }

  // Owned from construction on and closed once, in finish().
  int source;
  std::string bytes;
  std::thread reader;
};

// How a run's standard streams and limits are set up.
struct Streams {
  int input = -1;            // a descriptor for standard input, else empty
  int output = -1;           // a descriptor for standard output, else kept
  // Takes precedence over output, which is then not used in the child.
  bool closeOutput = false;  // standard output closed, as `>&-` leaves it
  long fileSizeLimit = -1;   // bytes, as `ulimit -f` sets it
  // Replaces the inherited PATH as a whole; a caller that only wants to add a directory has to
  // append the old value.
  std::string path;          // PATH, when set
};

// Gives every test an in.wav and two ways to run linkhost: one through runProgram for plain runs,
// and one that forks by itself so that a test can choose the standard streams, the file size limit
// and PATH.
class OutputFiles : public InWorkDirectory {
 protected:
  // in.wav is there from the start, which is why the listings that tests expect of their directory
  // include it.
  void SetUp() override {
    InWorkDirectory::SetUp();
    writeSound(path("in.wav"), input);
  }

  ProgramResult linkhost(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), LINKHOST_PATH);
    return runProgram(arguments, directory);
  }

  // What reads a render's stream as it comes: the FIFO "fifo" of the test's
  // directory, or else a pipe whose writing end becomes linkhost's standard
  // output.
  std::unique_ptr<Drain> drainFor(const std::string& target, Streams& setup) {
    // The Drain has to exist before linkhost runs: opening a FIFO for writing waits for a reader.
    // The setup is left alone here, so standard output still lands in the result.
    if (target == "fifo") return std::make_unique<Drain>(path("fifo"));
    int ends[2];
    // Close-on-exec keeps the child from holding either end except as its standard output. A stray
    // copy of the writing end would keep the stream from ending.
    if (pipe2(ends, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "no pipe: " << std::strerror(errno);
      return nullptr;
    }
    // From here the writing end belongs to the run. Until linkhost() has closed it in this
    // process, finish() would wait, as the test itself would still count as a writer.
    setup.output = ends[1];
    return std::make_unique<Drain>(ends[0]);
  }

  // linkhost in the test's directory as `setup` says; the descriptors it
  // names are closed here. Standard error, and standard output unless given,
  // are kept in the result.
  ProgramResult linkhost(std::vector<std::string> arguments, const Streams& setup) {
    arguments.insert(arguments.begin(), LINKHOST_PATH);
    std::vector<char*> argv;
    // The pointers lead into the strings of arguments, so that vector must not change between here
    // and the execve. The null after the last one marks the end of the list.
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry)
      if (setup.path.empty() || std::string(*entry).rfind("PATH=", 0) != 0)
        environment.push_back(*entry);
    // The inherited entry was left out above, because with two PATH entries it would be open which
    // of them counts.
    if (!setup.path.empty()) environment.push_back("PATH=" + setup.path);
    std::vector<char*> envp;
    for (std::string& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    const std::string outPath = path(".stdout");
    const std::string errPath = path(".stderr");
    // Opened even when the setup gives another output; the file then stays empty, and so does the
    // result's out.
    const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    // What allocates memory is done before the fork. Another thread, a Drain's or one that fills a
    // pipe, may hold the allocator's lock at that moment, and the child, which has only the
    // forking thread, would wait for it for ever.
    const pid_t pid = fork();
    if (pid == 0) {
      // The child leaves by _exit, so that it neither runs the test program's exit handlers nor
      // flushes a second copy of its buffered output. The codes 126 and 127 are the shell's for a
      // program that cannot be run or found.
      if (chdir(directory.c_str()) != 0) _exit(126);
      // The copy that dup2 makes does not inherit close-on-exec, so it survives the execve while
      // the original descriptor does not.
      if (setup.input >= 0) dup2(setup.input, STDIN_FILENO);
      // With number 1 closed, the next file the program opens can be given that number, and a
      // report sent to standard output could end up in it. AReportThatCannotBeWrittenIsNoSuccess
      // reads the render back to rule that out.
      if (setup.closeOutput)
        close(STDOUT_FILENO);
      else
        dup2(setup.output >= 0 ? setup.output : out, STDOUT_FILENO);
      dup2(err, STDERR_FILENO);
      if (setup.fileSizeLimit >= 0) {
        // Set in the child, as soft and hard limit alike, so the test's own files are not limited.
        // It holds for each regular file the run writes, the captured standard error included.
        const rlimit limit{rlim_t(setup.fileSizeLimit), rlim_t(setup.fileSizeLimit)};
        setrlimit(RLIMIT_FSIZE, &limit);
      }
      // execve does not search PATH, and the child has already changed directory, so a relative
      // LINKHOST_PATH would be looked up from the test's directory.
      execve(argv[0], argv.data(), envp.data());
      _exit(127);
    }
    // The test's copies go as soon as the child has its own. If the writing end of a pipe stayed
    // open here, the Drain on its other end would never see the stream end.
    for (int descriptor : {setup.input, setup.output, out, err})
      if (descriptor >= 0) close(descriptor);
    ProgramResult result;
    int status = 0;
    // A signal to the test program can interrupt the wait; the child is then still running and has
    // to be waited for again.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A run that a signal ended is given the status a shell would show: SIGPIPE, number 13, gives
    // 141.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    result.out = contents(outPath);
    result.err = contents(errPath);
    // The capture files lie in the test's directory, so they have to go before a test lists it
    // with entries().
    fs::remove(outPath);
    fs::remove(errPath);
    return result;
  }

  // Names in the directory, sorted, with what a temporary file would leave.
  std::vector<std::string> entries(const std::string& within = "") const {
    std::vector<std::string> names;
    // Names that begin with a dot are listed too, so a hidden temporary file shows. The iteration
    // follows no set order, hence the sort.
    for (const auto& entry : fs::directory_iterator(within.empty() ? directory : within))
      names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  // The sound in `bytes`, read to its end: a stream need not say its length.
  Sound soundOf(const std::string& bytes) {
    // The detour through a file gives libsndfile something it can seek in, whatever the bytes came
    // through.
    writeText(path("received"), bytes);
    Sound sound;
    SF_INFO info{};
    SNDFILE* file = sf_open(path("received").c_str(), SFM_READ, &info);
    EXPECT_NE(file, nullptr) << bytes.size() << " bytes";
    if (file == nullptr) return sound;
    // Channels and format are taken from the header; the sample rate is not, so a test that needs
    // it has to read the file in another way.
    sound.channels = info.channels;
    sound.format = info.format;
    // Stereo is a precondition: 1024 frames fill the 2048 doubles, and got * 2 turns frames back
    // into samples. For 2000 frames the reads give 1024, 976 and then 0, which append 2048 and
    // 1952 samples and end the loop.
    std::vector<double> block(2048);
    sf_count_t got = 0;
    while ((got = sf_readf_double(file, block.data(), 1024)) > 0)
      sound.samples.insert(sound.samples.end(), block.begin(), block.begin() + got * 2);
    sf_close(file);
    fs::remove(path("received"));
    return sound;
  }

  void skipUnlessRoot() {
    if (geteuid() != 0) GTEST_SKIP() << "making device nodes needs root";
  }

  // A device node like the machine's own, in the test's directory.
  std::string deviceNode(const std::string& name, int minor) {
    // On Linux, character devices of major number 1 include /dev/null as minor 3 and /dev/full as
    // minor 7. With a node of its own, a run that replaced its output would destroy this one and
    // not the machine's.
    const std::string node = path(name);
    EXPECT_EQ(mknod(node.c_str(), S_IFCHR | 0666, makedev(1, minor)), 0)
        << std::strerror(errno);
    return node;
  }

  // Kept in memory as the yardstick: without a sample format option a render of in.wav is expected
  // to hold exactly these values, so tests compare with == and allow no tolerance.
  const Sound input = noiseWithOffset(2000, 2, 0.5, 0.1, 11);
};

// Gives the first match, or an empty string, which callers take to mean that the program is not
// installed. Empty entries are passed over: "/usr/bin::/bin" is searched as /usr/bin and /bin.
std::string programOnPath(const std::string& name) {
  std::istringstream directories(std::getenv("PATH") != nullptr ? std::getenv("PATH")
                                                                : "");
  std::string directory;
  while (std::getline(directories, directory, ':')) {
    const std::string candidate = directory + "/" + name;
    if (!directory.empty() && access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

// Counts line ends, so "a\nb" has one line. An expected count of 1 therefore means one message
// that ends with a newline.
std::size_t lineCount(const std::string& text) {
  return std::size_t(std::count(text.begin(), text.end(), '\n'));
}

// lstat does not follow links, so a symlink that leads to a device is not taken for the device
// itself.
bool isCharacterDevice(const std::string& path) {
  struct stat status {};
  return lstat(path.c_str(), &status) == 0 && S_ISCHR(status.st_mode);
}

// A program that writes a temporary file and renames it over its target would turn a device into a
// regular file. So after each case the node's type is checked, and the listing has to be the same
// as before the run.
TEST_F(OutputFiles, DevicesAreWrittenAndNeverReplaced) {
  skipUnlessRoot();
  deviceNode("null", 3);
  deviceNode("full", 7);
  struct Case {
    std::string device;
    std::string type;
    int status;
    std::string reason;
  };
  const Case cases[] = {
      {"null", "wav", 0, ""},
      {"null", "mp3", 0, ""},
      {"full", "wav", 1, "cannot write full: No space left on device"},
      // The encoder buffers: its failed writes show only in its state.
      {"full", "mp3", 1, "cannot write full: No space left on device"},
      {"full", "flac", 1, "cannot write full: No space left on device"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.device + " as " + c.type);
    const ProgramResult result =
        linkhost({"render", "in.wav", "-o", c.device, "-t", c.type, "-q"});
    EXPECT_EQ(result.status, c.status) << result.err;
    // One line exactly: the failure is reported once, although every further write to the device
    // would fail as well.
    if (c.status != 0) {
      EXPECT_EQ(lineCount(result.err), 1u) << result.err;
      EXPECT_NE(result.err.find(c.reason), std::string::npos) << result.err;
    }
    EXPECT_TRUE(isCharacterDevice(path(c.device)));
    EXPECT_EQ(entries(), (std::vector<std::string>{"full", "in.wav", "null"}));
  }
}

// Each case gives the libsndfile format that the received bytes should decode to, container and
// sample format together. A refused type has to leave the stream empty. The FIFO serves several
// cases in turn and must still be there after each.
TEST_F(OutputFiles, FifosAndStandardOutputTakeTheTypesThatStream) {
  ASSERT_EQ(mkfifo(path("fifo").c_str(), 0644), 0);
  struct Case {
    std::string what;
    std::string target;  // "fifo", or "-" into a pipe or a regular file
    bool intoFile;
    std::string type;
    int format;  // 0 when refused
  };
  const Case cases[] = {
      {"au into a FIFO", "fifo", false, "au", SF_FORMAT_AU | SF_FORMAT_DOUBLE},
      {"flac into a FIFO", "fifo", false, "flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_24},
      {"wav into a FIFO", "fifo", false, "wav", SF_FORMAT_WAV | SF_FORMAT_DOUBLE},
      {"au into a pipe", "-", false, "au", SF_FORMAT_AU | SF_FORMAT_DOUBLE},
      {"caf into a pipe", "-", false, "caf", 0},
      // A file can be sought in, whoever opened it.
      {"wav into a redirected file", "-", true, "wav", SF_FORMAT_WAV | SF_FORMAT_DOUBLE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Streams setup;
    std::unique_ptr<Drain> drain;
    if (c.intoFile && c.target != "fifo")
      setup.output =
          open(path("redirected").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    else
      drain = drainFor(c.target, setup);
    // Either a Drain collects the stream or a file was opened for it; without one of them there
    // would be nothing to compare.
    ASSERT_TRUE(drain != nullptr || setup.output >= 0);
    const ProgramResult result =
        linkhost({"render", "in.wav", "-o", c.target, "-t", c.type}, setup);
    // Comes after the run, when linkhost has exited and the test's copy of the writing end is
    // closed, so finish() can reach the end of the stream.
    const std::string bytes =
        drain ? std::string(drain->finish()) : contents(path("redirected"));
    fs::remove(path("redirected"));
    if (c.format == 0) {
      EXPECT_EQ(result.status, 1);
      EXPECT_EQ(lineCount(result.err), 1u) << result.err;
      EXPECT_NE(
          result.err.find(
              "use a type that streams (wav, aiff, au, rf64, flac, ogg, opus, mp3, raw)"),
          std::string::npos)
          << result.err;
      EXPECT_EQ(bytes, "");
    } else {
      ASSERT_EQ(result.status, 0) << result.err;
      const Sound output = soundOf(bytes);
      EXPECT_EQ(output.format, c.format);
      EXPECT_EQ(output.frames(), input.frames());
      // The summary never mixes with the sound on standard output.
      EXPECT_NE((c.target == "-" ? result.err : result.out).find("Hz, 2000 frames"),
                std::string::npos)
          << result.err;
    }
    EXPECT_EQ(entries(), (std::vector<std::string>{"fifo", "in.wav"}));
  }
}

// What libFLAC's own decoder makes of a FLAC stream: its samples, and
// whether it lost its way anywhere (bytes that are no frame).
struct FlacDecoding {
  // Counted over all channels, to match Sound::samples, which holds the channels interleaved: 2000
  // stereo frames count as 4000.
  std::size_t samples = 0;
  int errors = 0;
};

// The callbacks fill in the result while the stream is processed, through the pointer handed over
// at initialisation. They capture nothing, because only such lambdas convert to the plain function
// pointers libFLAC takes.
FlacDecoding decodedFlac(const std::string& path) {
  FlacDecoding decoding;
  FLAC__StreamDecoder* decoder = FLAC__stream_decoder_new();
  const auto frame = [](const FLAC__StreamDecoder*, const FLAC__Frame* header,
                        const FLAC__int32* const[], void* data) {
    auto& result = *static_cast<FlacDecoding*>(data);
    result.samples += header->header.blocksize * header->header.channels;
    return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
  };
  // After an error libFLAC looks for the next frame and goes on, so reaching the end of the stream
  // proves little by itself; callers have to check this count too.
  const auto error = [](const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus,
                        void* data) { ++static_cast<FlacDecoding*>(data)->errors; };
  EXPECT_EQ(FLAC__stream_decoder_init_file(decoder, path.c_str(), frame, nullptr, error,
                                           &decoding),
            FLAC__STREAM_DECODER_INIT_STATUS_OK);
  EXPECT_TRUE(FLAC__stream_decoder_process_until_end_of_stream(decoder));
  // Deleting the decoder also finishes it, which closes the file that it opened.
  FLAC__stream_decoder_delete(decoder);
  return decoding;
}

TEST_F(OutputFiles, FlacToAStreamIsTheFileRendersSound) {
  ASSERT_EQ(mkfifo(path("fifo").c_str(), 0644), 0);
  // Past full scale, at it, and halfway between two steps of either width,
  // where the conversion's clipping and rounding show.
  Sound edges = input;
  // Each value makes one frame with its negative in the other channel, 12 frames after the noise.
  // A step is 1/32768 at 16 bits and 1/8388608 at 24. At 2.5 steps the ways of rounding part: to
  // even gives 2, away from zero 3, whereas 1.5 gives 2 by both.
  for (const double sample :
       {1.5, 1.0, 32767.0 / 32768, -1.0, -1.5, 0.5 / 32768, 1.5 / 32768, -2.5 / 32768,
        0.5 / 8388608, 1.5 / 8388608, -2.5 / 8388608, 8388606.5 / 8388608})
    edges.samples.insert(edges.samples.end(), {sample, -sample});
  writeSound(path("edges.wav"), edges);
  struct Case {
    std::string what;
    std::string target;  // "fifo", or "-" into a pipe
    std::string sampleFormat;
  };
  const Case cases[] = {
      {"24 bits into a pipe", "-", "pcm24"},
      {"16 bits into a pipe", "-", "pcm16"},
      {"24 bits into a FIFO", "fifo", "pcm24"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The render into a file comes first and serves as the reference; the one into the stream
    // differs from it only in its target and in naming the type.
    ASSERT_EQ(linkhost({"render", "edges.wav", "-o", "out.flac", "--sample-format",
                        c.sampleFormat, "-q"})
                  .status,
              0);
    Sound fromFile;
    ASSERT_TRUE(readSound(path("out.flac"), fromFile));
    Streams setup;
    const std::unique_ptr<Drain> drain = drainFor(c.target, setup);
    ASSERT_NE(drain, nullptr);
    const ProgramResult result =
        linkhost({"render", "edges.wav", "-o", c.target, "-t", "flac", "--sample-format",
                  c.sampleFormat, "-q"},
                 setup);
    const std::string bytes = drain->finish();
    ASSERT_EQ(result.status, 0) << result.err;
    const Sound streamed = soundOf(bytes);
    EXPECT_EQ(streamed.format, fromFile.format);
    EXPECT_EQ(streamed.frames(), edges.frames());
    EXPECT_EQ(streamed.samples, fromFile.samples);
    writeText(path("streamed.flac"), bytes);
    // Equal samples do not show that the stream is well formed, as a reader may skip over bytes it
    // cannot use. libFLAC's error count brings such bytes to light.
    const FlacDecoding decoding = decodedFlac(path("streamed.flac"));
    EXPECT_EQ(decoding.errors, 0);
    EXPECT_EQ(decoding.samples, fromFile.samples.size());
    fs::remove(path("out.flac"));
    fs::remove(path("streamed.flac"));
  }
}

// The unsigned field of `size` bytes at `offset` of a header.
std::uint64_t headerField(const std::string& bytes, std::size_t offset, int size,
                          bool bigEndian) {
  // Builds the value from its most significant byte down, which a little-endian field has last:
  // the bytes 01 02 03 04 give 0x01020304 read as big-endian and 0x04030201 as little-endian. at()
  // throws if the stream is shorter than the field's place, and the cast to unsigned char keeps
  // 0xFF from becoming negative.
  std::uint64_t value = 0;
  for (int i = 0; i < size; ++i) {
    const auto byte = std::uint64_t(static_cast<unsigned char>(
        bytes.at(offset + std::size_t(bigEndian ? i : size - 1 - i))));
    value = (value << 8) | byte;
  }
  return value;
}

// sox's reading of the sound file `path`: the frame count it finds.
std::string soxFrames(const std::string& path) {
  // The caller has to know that sox is installed, as the program's name would be empty otherwise.
  // The result keeps the newline sox prints, so callers compare with "2000\n".
  ProgramResult result = runProgram({programOnPath("sox"), "--i", "-s", path}, ".");
  EXPECT_EQ(result.status, 0) << result.err;
  return result.out;
}

// A pipe cannot be sought in, so a header cannot be corrected once the sound has been written: its
// sizes have to be right from the start. Each case renders into a file first and compares the
// stream with that.
TEST_F(OutputFiles, WavAndAiffIntoAPipeHoldTheFileRendersSamples) {
  struct Case {
    std::string type;
    std::string sampleFormat;
    std::string target;  // "fifo", or "-" into a pipe
  };
  const Case cases[] = {
      {"wav", "pcm16", "-"},  {"wav", "pcm24", "fifo"},  {"wav", "pcm32", "-"},
      {"wav", "float", "-"},  {"wav", "double", "-"},    {"aiff", "pcm16", "-"},
      {"aiff", "pcm24", "-"}, {"aiff", "float", "fifo"}, {"aiff", "double", "-"},
      {"rf64", "pcm24", "-"},
  };
  ASSERT_EQ(mkfifo(path("fifo").c_str(), 0644), 0);
  const bool sox = !programOnPath("sox").empty();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type + " " + c.sampleFormat + " into " + c.target);
    const std::vector<std::string> format = {"-t", c.type, "--sample-format",
                                             c.sampleFormat, "-q"};
    std::vector<std::string> arguments = {"render", "in.wav", "-o", "out." + c.type};
    arguments.insert(arguments.end(), format.begin(), format.end());
    ASSERT_EQ(linkhost(arguments).status, 0);
    Sound fromFile;
    ASSERT_TRUE(readSound(path("out." + c.type), fromFile));
    Streams setup;
    const std::unique_ptr<Drain> drain = drainFor(c.target, setup);
    ASSERT_NE(drain, nullptr);
    // Index 3 is the name after -o, so the two command lines are the same except for the target.
    arguments[3] = c.target;
    const ProgramResult result = linkhost(arguments, setup);
    const std::string bytes = drain->finish();
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    const Sound streamed = soundOf(bytes);
    // RF64 shorter than 4 GiB is WAV, in a file and in a stream alike.
    EXPECT_EQ(streamed.format & SF_FORMAT_SUBMASK, fromFile.format & SF_FORMAT_SUBMASK);
    EXPECT_EQ(streamed.format & SF_FORMAT_TYPEMASK,
              c.type == "aiff" ? SF_FORMAT_AIFF : SF_FORMAT_WAV);
    EXPECT_EQ(streamed.frames(), input.frames());
    EXPECT_EQ(streamed.samples, fromFile.samples);
    // The sizes in the header are the stream's own.
    EXPECT_EQ(headerField(bytes, 4, 4, c.type == "aiff"), bytes.size() - 8);
    if (sox) {
      const std::string name = c.type == "aiff" ? "streamed.aiff" : "streamed.wav";
      writeText(path(name), bytes);
      EXPECT_EQ(soxFrames(path(name)), "2000\n");
      fs::remove(path(name));
    }
    fs::remove(path("out." + c.type));
  }
}

TEST_F(OutputFiles, AWavOrAiffStreamOfUnknownLengthGivesTheLargestSizes) {
  // A FLAC stream does not tell its length, nor does the file it makes.
  Streams flacSetup;
  // Makes the input of this test: a FLAC that went through a pipe, where the header could not be
  // completed afterwards with the number of samples.
  const std::unique_ptr<Drain> flacDrain = drainFor("-", flacSetup);
  ASSERT_NE(flacDrain, nullptr);
  ASSERT_EQ(
      linkhost({"render", "in.wav", "-o", "-", "-t", "flac", "-q"}, flacSetup).status, 0);
  const std::string flac = flacDrain->finish();
  writeText(path("in.flac"), flac);
  ASSERT_EQ(linkhost({"render", "in.flac", "-o", "expected.wav", "-q"}).status, 0);
  Sound expected;
  ASSERT_TRUE(readSound(path("expected.wav"), expected));
  // No sample format is asked for here, so the render has the 24 bits of the FLAC it read; the
  // streams below have to show the same.
  ASSERT_EQ(expected.format & SF_FORMAT_SUBMASK, SF_FORMAT_PCM_24);
  const bool sox = !programOnPath("sox").empty();
  for (const std::string type : {"wav", "aiff"}) {
    for (const bool quiet : {false, true}) {
      SCOPED_TRACE(type + (quiet ? " quiet" : ""));
      int ends[2];
      // Close-on-exec matters for the writing end most of all: if linkhost inherited it, its own
      // standard input would never come to an end.
      ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
      // A pipe may hold less than the FLAC, and then the write returns only as linkhost reads, so
      // it needs a thread. Closing the end afterwards is what tells linkhost that the input is
      // over.
      std::thread writer([&ends, &flac] {
        const bool written =
            write(ends[1], flac.data(), flac.size()) == ssize_t(flac.size());
        EXPECT_TRUE(written);
        close(ends[1]);
      });
      Streams setup;
      setup.input = ends[0];
      const std::unique_ptr<Drain> drain = drainFor("-", setup);
      ASSERT_NE(drain, nullptr);
      std::vector<std::string> arguments = {"render", "-", "-o", "-", "-t", type};
      if (quiet) arguments.push_back("-q");
      const ProgramResult result = linkhost(arguments, setup);
      // Joined after the run, which is what empties the pipe, and before ends goes out of scope,
      // as the thread refers to it.
      writer.join();
      const std::string bytes = drain->finish();
      ASSERT_EQ(result.status, 0) << result.err;
      const std::string note =
          "linkhost: the length is not known before the render: the " +
          std::string(type == "wav" ? "WAV" : "AIFF") +
          " header on standard output gives the largest sizes, and "
          "the sound ends where the stream ends\n";
      // Without -q the summary follows the note on standard error, so only the beginning is
      // compared.
      if (quiet)
        EXPECT_EQ(result.err, "");
      else
        EXPECT_EQ(result.err.substr(0, note.size()), note);
      if (type == "wav") {
        EXPECT_EQ(bytes.substr(0, 4), "RIFF");
        EXPECT_EQ(headerField(bytes, 4, 4, false), 0xFFFFFFFFu);
        // The size of a chunk follows its four-letter identifier, hence the 4 added to where
        // "data" is found.
        EXPECT_EQ(headerField(bytes, bytes.find("data") + 4, 4, false), 0xFFFFFFFFu);
      } else {
        // As many frames as the FORM's size can count.
        EXPECT_GT(headerField(bytes, 4, 4, true), 0xFFFFFFF0u);
        // In the COMM chunk the frame count comes after the identifier (4 bytes), the size (4) and
        // the channel count (2), so at 10. A frame of 24-bit stereo takes 6 bytes, and 4294967295
        // / 6 is about 715.8 million, just above the bound.
        EXPECT_GT(headerField(bytes, bytes.find("COMM") + 10, 4, true), 700000000u);
      }
      const Sound streamed = soundOf(bytes);
      EXPECT_EQ(streamed.format & SF_FORMAT_SUBMASK, SF_FORMAT_PCM_24);
      // The header promises far more than was sent, yet the reader must end up with the samples
      // that came and nothing after them.
      EXPECT_EQ(streamed.samples, expected.samples);
      if (!sox) continue;
      // sox takes the stream's end for the sound's end too.
      writeText(path("streamed." + type), bytes);
      // Converting makes sox read the sound to its end and write a file of known length, which can
      // then be compared sample by sample. -V1 limits sox's messages to errors.
      const ProgramResult converted = runProgram(
          {programOnPath("sox"), "-V1", path("streamed." + type), path("resaved.wav")},
          directory);
      EXPECT_EQ(converted.status, 0) << converted.err;
      Sound resaved;
      ASSERT_TRUE(readSound(path("resaved.wav"), resaved));
      EXPECT_EQ(resaved.samples, expected.samples);
      fs::remove(path("streamed." + type));
      fs::remove(path("resaved.wav"));
    }
  }
}

TEST_F(OutputFiles, NamesOfStandardOutputAreStandardOutput) {
  // What "-o -" writes, into a pipe and into a redirected file, is what
  // every name of descriptor 1 must write too.
  const auto run = [&](const std::string& target, bool intoFile, std::string& bytes) {
    Streams setup;
    std::unique_ptr<Drain> drain;
    if (intoFile)
      setup.output =
          open(path("redirected").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    else
      drain = drainFor("-", setup);
    // The type depends on the kind of output, so bytes can be compared only between runs with the
    // same intoFile.
    const ProgramResult result = linkhost(
        {"render", "in.wav", "-o", target, "-t", intoFile ? "wav" : "au"}, setup);
    bytes = drain ? std::string(drain->finish()) : contents(path("redirected"));
    fs::remove(path("redirected"));
    return result;
  };
  for (const bool intoFile : {false, true}) {
    std::string expected;
    // The run with "-" sets the bytes to expect. They must not be empty, or two runs that wrote
    // nothing would pass as equal.
    ASSERT_EQ(run("-", intoFile, expected).status, 0);
    ASSERT_FALSE(expected.empty());
    // On Linux the first two lead to the third, which stands for whatever the process that opens
    // it has as descriptor 1.
    for (const std::string target : {"/dev/stdout", "/dev/fd/1", "/proc/self/fd/1"}) {
      SCOPED_TRACE(target + (intoFile ? " into a file" : " into a pipe"));
      std::string bytes;
      const ProgramResult result = run(target, intoFile, bytes);
      ASSERT_EQ(result.status, 0) << result.err;
      EXPECT_EQ(bytes, expected);
      EXPECT_NE(result.err.find("Hz, 2000 frames"), std::string::npos) << result.err;
      EXPECT_EQ(entries(), (std::vector<std::string>{"in.wav"}));
    }
  }
}

TEST_F(OutputFiles, SymlinksAreFollowedAndKept) {
  fs::create_directory(path("takes"));
  writeText(path("takes/old.wav"), "old");
  // A relative target is resolved from the directory of the link; the second link has a full path,
  // so both kinds are tried.
  fs::create_symlink("takes/old.wav", path("current.wav"));
  // A link to a name not yet taken creates the file it names.
  fs::create_symlink(path("takes/new.wav"), path("next.wav"));
  for (const char* link : {"current.wav", "next.wav"}) {
    SCOPED_TRACE(link);
    const ProgramResult result = linkhost({"render", "in.wav", "-o", link, "-q"});
    ASSERT_EQ(result.status, 0) << result.err;
    // is_symlink looks at the link itself, while readSound below goes through it. Together they
    // show that the new sound went into the file behind the link.
    EXPECT_TRUE(fs::is_symlink(path(link)));
    Sound output;
    ASSERT_TRUE(readSound(path(link), output));
    EXPECT_EQ(output.samples, input.samples);
  }
  EXPECT_EQ(entries(),
            (std::vector<std::string>{"current.wav", "in.wav", "next.wav", "takes"}));
  // The directory the links lead to is listed as well, since a temporary file beside the real
  // target would not show in the listing above.
  EXPECT_EQ(entries(path("takes")), (std::vector<std::string>{"new.wav", "old.wav"}));
}

TEST_F(OutputFiles, ExistingOutputsKeepTheirModeAndWriteProtectedOnesAreRefused) {
  writeText(path("shared.wav"), "old");
  // 0640 is neither the 0644 that a new file commonly gets nor the 0600 of one made by mkstemp, so
  // a mode that was not carried over shows.
  fs::permissions(path("shared.wav"), fs::perms(0640));
  ProgramResult result = linkhost({"render", "in.wav", "-o", "shared.wav", "-q"});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(fs::status(path("shared.wav")).permissions(), fs::perms(0640));
  Sound output;
  EXPECT_TRUE(readSound(path("shared.wav"), output));

  // Refused even for root, who could write it.
  writeText(path("kept.wav"), "old");
  // Root passes the permission check, and renaming a new file into place needs write access to the
  // directory only. The refusal therefore has to come from looking at the mode itself.
  fs::permissions(path("kept.wav"), fs::perms(0444));
  result = linkhost({"render", "in.wav", "-o", "kept.wav", "-q"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "linkhost: cannot write kept.wav: it is write-protected\n");
  EXPECT_EQ(contents(path("kept.wav")), "old");
  EXPECT_EQ(entries(), (std::vector<std::string>{"in.wav", "kept.wav", "shared.wav"}));
}

TEST_F(OutputFiles, TheLongestNameADirectoryTakesCanBeAnOutput) {
  // 255 bytes is the usual limit for one name on Linux file systems. A temporary file named by
  // adding to the output's name would be too long to create.
  const std::string name = std::string(251, 'n') + ".wav";  // 255 bytes
  const ProgramResult result = linkhost({"render", "in.wav", "-o", name, "-q"});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(entries(), (std::vector<std::string>{"in.wav", name}));
}

TEST_F(OutputFiles, StandardInputIsAnInputOfAnyFormat) {
  Sound mono = noiseWithOffset(1500, 1, 0.5, 0.0, 12);
  mono.format = SF_FORMAT_FLAC | SF_FORMAT_PCM_16;
  writeSound(path("mono.flac"), mono);
  Sound spread;
  // The expected samples are read back from the FLAC and not taken from the noise, because storing
  // them at 16 bits has rounded them.
  ASSERT_TRUE(readSound(path("mono.flac"), spread));
  std::vector<double> expected;
  // A mono input comes out as stereo with the same sample on both sides: 0.1, 0.2 becomes 0.1,
  // 0.1, 0.2, 0.2.
  for (const double sample : spread.samples)
    expected.insert(expected.end(), {sample, sample});
  for (const char* file : {"in.wav", "mono.flac"}) {
    SCOPED_TRACE(file);
    int ends[2];
    ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
    // Written on a thread, as the pipe holds less than the file.
    std::thread writer([&ends, bytes = contents(path(file))] {
      const bool written =
          write(ends[1], bytes.data(), bytes.size()) == ssize_t(bytes.size());
      EXPECT_TRUE(written);
      close(ends[1]);
    });
    Streams setup;
    setup.input = ends[0];
    const ProgramResult result =
        linkhost({"render", "-", "-o", "out.wav", "--json"}, setup);
    writer.join();
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(summaryIn(result.out)["inputs"][0]["name"], "-") << result.out;
    Sound output;
    ASSERT_TRUE(readSound(path("out.wav"), output));
    EXPECT_EQ(output.samples, file == std::string("in.wav") ? input.samples : expected);
  }
  // The first "-" would use up the stream and leave the second nothing to read, so the pair is
  // refused.
  const ProgramResult twice = linkhost({"render", "-", "-", "-o", "out.wav"});
  EXPECT_EQ(twice.status, 1);
  EXPECT_EQ(twice.err, "linkhost: standard input (-) can be read only once\n");
}

// The samples of the file `path`, in the sample format it holds them in, as
// header-less little-endian bytes.
std::string rawSamplesOf(const std::string& path) {
  SF_INFO info{};
  SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
  EXPECT_NE(file, nullptr) << path;
  if (file == nullptr) return {};
  // The sf_read functions for single items count samples over all channels, not frames.
  const sf_count_t count = info.frames * info.channels;
  std::string bytes;
  // Shifting puts the least significant byte first whatever the machine's own byte order: 0x1234
  // in two bytes becomes 34 12.
  const auto append = [&bytes](std::uint64_t bits, int size) {
    for (int i = 0; i < size; ++i) bytes += char((bits >> (8 * i)) & 0xff);
  };
  switch (info.format & SF_FORMAT_SUBMASK) {
    case SF_FORMAT_PCM_16: {
      std::vector<short> samples(static_cast<std::size_t>(count));
      EXPECT_EQ(sf_read_short(file, samples.data(), count), count);
      // The cast to 16 bits unsigned keeps the bit pattern of negative samples: -2 becomes 0xFFFE
      // and is written as FE FF.
      for (const short sample : samples) append(std::uint16_t(sample), 2);
      break;
    }
    case SF_FORMAT_FLOAT: {
      std::vector<float> samples(static_cast<std::size_t>(count));
      EXPECT_EQ(sf_read_float(file, samples.data(), count), count);
      for (const float sample : samples) {
        std::uint32_t bits = 0;
        // Copies the bits of the number, where a cast would convert its value.
        std::memcpy(&bits, &sample, sizeof bits);
        append(bits, 4);
      }
      break;
    }
    case SF_FORMAT_DOUBLE: {
      std::vector<double> samples(static_cast<std::size_t>(count));
      EXPECT_EQ(sf_read_double(file, samples.data(), count), count);
      for (const double sample : samples) {
        std::uint64_t bits = 0;
        std::memcpy(&bits, &sample, sizeof bits);
        append(bits, 8);
      }
      break;
    }
    default:
      // Fails the test but still falls through to closing the file; the caller gets an empty
      // string.
      ADD_FAILURE() << path << " holds samples this test does not write raw";
  }
  sf_close(file);
  return bytes;
}

// Each case renders its sounds twice, from WAV files and from the bare samples in those files,
// given in the same order. The two outputs must agree sample for sample.
TEST_F(OutputFiles, RawInputsRenderAsTheSameSamplesInAWavFile) {
  struct Case {
    const char* rawInput;
    int subtype;
    int sampleRate;
    int channels;
    std::vector<std::string> inputs;  // "-" is a pipe on standard input
  };
  // The third case also shows that the format's name is accepted in capitals, and that one setting
  // applies to a raw file and to standard input alike.
  const Case cases[] = {
      {"44100,2,pcm16", SF_FORMAT_PCM_16, 44100, 2, {"-"}},
      {"22050,1,float", SF_FORMAT_FLOAT, 22050, 1, {"a.raw"}},
      {"48000,2,DOUBLE", SF_FORMAT_DOUBLE, 48000, 2, {"a.raw", "-"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rawInput);
    std::vector<std::string> wavRender = {"render"};
    std::vector<std::string> rawRender = {"render", "--raw-input", c.rawInput};
    std::string standardInput;
    unsigned seed = 20;
    for (const std::string& input : c.inputs) {
      const std::string wav = input == "-" ? "stdin.wav" : "a.wav";
      // The seed gives each input its own noise and length: 20 makes 1500 frames and 21 makes
      // 1800, so inputs that were swapped or read twice would not pass unnoticed.
      Sound sound = noiseWithOffset(1500 + 300 * (seed - 20), c.channels, 0.6, 0.1, seed);
      ++seed;
      sound.sampleRate = c.sampleRate;
      sound.format = SF_FORMAT_WAV | c.subtype;
      writeSound(path(wav), sound);
      const std::string bytes = rawSamplesOf(path(wav));
      // There is one string for standard input, so a case can name "-" once at most.
      if (input == "-")
        standardInput = bytes;
      else
        writeText(path(input), bytes);
      wavRender.push_back(wav);
      rawRender.push_back(input);
    }
    wavRender.insert(wavRender.end(), {"-o", "expected.wav", "--quiet"});
    rawRender.insert(rawRender.end(), {"-o", "out.wav", "--quiet"});
    ASSERT_EQ(linkhost(wavRender).status, 0);
    const auto renderRaw = [&](const std::vector<std::string>& arguments) {
      int ends[2];
      EXPECT_EQ(pipe2(ends, O_CLOEXEC), 0);
      // Written on a thread, as the pipe holds less than the samples.
      std::thread writer([&ends, &standardInput] {
        // When no input is "-" the string is empty: writing 0 bytes returns 0, which still
        // matches, and linkhost just gets a standard input that ends at once.
        const bool written = write(ends[1], standardInput.data(), standardInput.size()) ==
                             ssize_t(standardInput.size());
        EXPECT_TRUE(written);
        close(ends[1]);
      });
      Streams setup;
      setup.input = ends[0];
      const ProgramResult result = linkhost(arguments, setup);
      writer.join();
      return result;
    };
    const ProgramResult result = renderRaw(rawRender);
    ASSERT_EQ(result.status, 0) << result.err;
    Sound expected;
    Sound output;
    ASSERT_TRUE(readSound(path("expected.wav"), expected));
    ASSERT_TRUE(readSound(path("out.wav"), output));
    EXPECT_EQ(output.sampleRate, c.sampleRate);
    EXPECT_EQ(output.samples, expected.samples);

    // Without --raw-input the samples are no format libsndfile recognises.
    if (c.inputs != std::vector<std::string>{"-"}) continue;
    std::vector<std::string> guessed = rawRender;
    // Takes out the option and its value, at indexes 1 and 2: "render --raw-input 44100,2,pcm16 -"
    // becomes "render -", with the rest unchanged.
    guessed.erase(guessed.begin() + 1, guessed.begin() + 3);
    const ProgramResult refused = renderRaw(guessed);
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("(header-less samples need --raw-input "
                               "RATE,CHANNELS,FORMAT)\n"),
              std::string::npos)
        << refused.err;
  }
}

TEST_F(OutputFiles, AMalformedRawInputIsAUsageError) {
  // 400 bytes are 100 whole frames of 16-bit stereo, so the file gives no reason for a refusal and
  // the option's value has to be the cause.
  writeText(path("in.raw"), std::string(400, '\0'));
  // The values try a wrong number of fields, empty fields, signs and letters in a number, and both
  // sides of the allowed ranges: 0 and 768001 Hz, 0 and 3 channels. The rate of twenty nines
  // exceeds even 64 bits, so it must not wrap round into a valid one.
  for (const char* value :
       {"", "44100,2", "44100,2,pcm16,little", "44100,,pcm16", ",2,pcm16",
        "44.1k,2,pcm16", "+44100,2,pcm16", "0,2,pcm16", "768001,2,pcm16",
        "99999999999999999999,2,pcm16", "44100,0,pcm16", "44100,3,pcm16", "44100,2,pcm12",
        "44100,2,vorbis"}) {
    SCOPED_TRACE(value);
    const ProgramResult result =
        linkhost({"render", "in.raw", "-o", "out.wav", "--raw-input", value});
    // A command line that makes no sense ends with 2, a run that fails with 1.
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.err,
              std::string("linkhost: --raw-input takes RATE,CHANNELS,FORMAT: 1 to "
                          "768000 Hz, 1 or 2 channels, pcm16, pcm24, pcm32, float or "
                          "double (e.g. 44100,2,pcm16), not \"") +
                  value + "\"\n");
    EXPECT_EQ(entries(), (std::vector<std::string>{"in.raw", "in.wav"}));
  }
  // Without an input, render makes its demo, and there the option would have nothing to describe.
  const ProgramResult demo = linkhost({"render", "--raw-input", "44100,2,pcm16"});
  EXPECT_EQ(demo.status, 2);
  EXPECT_EQ(demo.err,
            "linkhost: --raw-input needs an INPUT to read (the demo has none)\n");
}

// An AU file whose header leaves its length to the file's size, made as
// long as `frames` of 16-bit stereo without taking that room on the disk.
void writeSparseAu(const std::string& path, std::int64_t frames) {
  const unsigned char header[24] = {'.',  's',  'n',  'd',  0, 0, 0, 24,
                                    0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 3,
                                    0,    0,    0xBB, 0x80, 0, 0, 0, 2};
  // The temporary stream is closed at the end of this statement, so the header is in the file
  // before the next line changes its size.
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(header), 24);
  // Four bytes a frame are two channels of 16 bits. The part added by growing the file reads as
  // zeros, which is silence.
  fs::resize_file(path, 24 + std::uintmax_t(frames) * 4);
}

// 345,600,000 frames of two 8-byte samples come to 5,529,600,000 bytes, while AIFF's 32-bit sizes
// end below 4,294,967,296. The old file and the listing show that nothing was begun.
TEST_F(OutputFiles, ARenderTooLongForItsTypeIsRefusedBeforeItStarts) {
  // Two hours at 48 kHz: 5.5 GB as 64-bit float.
  writeSparseAu(path("long.au"), 2 * 3600 * 48000);
  writeText(path("out.aiff"), "old");
  const ProgramResult result =
      linkhost({"render", "long.au", "-o", "out.aiff", "--sample-format", "double"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err,
            "linkhost: out.aiff would be about 5.5 GB, more than AIFF can hold (4 GiB): "
            "use caf, w64 or rf64 instead (e.g. --type w64)\n");
  EXPECT_EQ(contents(path("out.aiff")), "old");
  EXPECT_EQ(entries(), (std::vector<std::string>{"in.wav", "long.au", "out.aiff"}));
}

TEST_F(OutputFiles, AFullDiskFailsTheRunAndKeepsTheOldFile) {
  // Long enough for the compressed types to pass the limit as well: 16384 bytes for three seconds
  // would be about 44 kbit a second.
  const Sound longer = noiseWithOffset(44100 * 3, 2, 0.5, 0.0, 13);
  writeSound(path("long.wav"), longer);
  for (const char* output : {"out.wav", "out.mp3", "out.flac", "out.ogg"}) {
    SCOPED_TRACE(output);
    writeText(path(output), "old");
    Streams setup;
    // The limit stands in for a full disk. A write beyond it raises SIGXFSZ, which ends a process
    // that neither ignores nor handles it; if it is ignored the write fails with EFBIG. Status 1
    // and a message are therefore expected, not 128 plus a signal.
    setup.fileSizeLimit = 16384;
    const ProgramResult result = linkhost({"render", "long.wav", "-o", output}, setup);
    EXPECT_EQ(result.status, 1);
    // Finding the text at position 0 means that the message begins with it. The reason after the
    // colon is left open.
    EXPECT_EQ(result.err.rfind("linkhost: cannot write " + std::string(output) + ": ", 0),
              0u)
        << result.err;
    EXPECT_EQ(lineCount(result.err), 1u) << result.err;
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(contents(path(output)), "old");
    EXPECT_EQ(entries(), (std::vector<std::string>{"in.wav", "long.wav", output}));
    fs::remove(path(output));
  }
}

TEST_F(OutputFiles, TheSoundAndThePlotReplaceTheirOldFilesTogetherOrNotAtAll) {
  // Looked up before the wrapper exists and written into it with its directory, so that the
  // wrapper's exec does not find the wrapper again.
  const std::string gnuplot = programOnPath("gnuplot");
  if (gnuplot.empty()) GTEST_SKIP() << "needs gnuplot";
  // A gnuplot that draws as usual, but meanwhile a directory takes the
  // plot's name: the plot cannot be renamed into place.
  fs::create_directory(path("bin"));
  // The directory appears only while the plot is being drawn, so a check made before the render
  // cannot see it. Renaming a file onto a directory then fails with the message expected below.
  writeText(path("bin/gnuplot"), "#!/bin/sh\nmkdir plot.png\nexec " + gnuplot + "\n");
  fs::permissions(path("bin/gnuplot"), fs::perms(0755));
  writeText(path("out.wav"), "old");
  Streams setup;
  // The directory with the wrapper goes first, so it is found before the real gnuplot. PATH is
  // known to be set, as gnuplot was found on it.
  setup.path = path("bin") + ":" + std::getenv("PATH");
  const ProgramResult result =
      linkhost({"render", "in.wav", "-o", "out.wav", "--plot", "plot.png"}, setup);
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "linkhost: cannot write plot.png: Is a directory\n");
  // The sound was not at fault, but its old file must survive because the plot could not take its
  // place.
  EXPECT_EQ(contents(path("out.wav")), "old");
  EXPECT_EQ(entries(),
            (std::vector<std::string>{"bin", "in.wav", "out.wav", "plot.png"}));

  // A plot whose name leads to the sound would replace it.
  fs::create_symlink("out.wav", path("alias.png"));
  const ProgramResult alias =
      linkhost({"render", "in.wav", "-o", "out.wav", "--plot", "alias.png"});
  EXPECT_EQ(alias.status, 1);
  EXPECT_EQ(alias.err, "linkhost: the plot and the output cannot both be out.wav\n");
  EXPECT_EQ(contents(path("out.wav")), "old");
}

TEST_F(OutputFiles, APlotOnStandardOutputSendsTheSummaryToStandardError) {
  if (programOnPath("gnuplot").empty()) GTEST_SKIP() << "needs gnuplot";
  Streams setup;
  // A regular file as standard output needs no Drain; it is read once the run is over.
  setup.output =
      open(path("picture").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const ProgramResult result =
      linkhost({"render", "in.wav", "-o", "out.wav", "--plot", "-"}, setup);
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(contents(path("picture")).substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  EXPECT_NE(result.err.find("output:  out.wav"), std::string::npos) << result.err;
}

TEST_F(OutputFiles, APlotIntoAPipeLeavesTheSoundWhereOutputSays) {
  if (programOnPath("gnuplot").empty()) GTEST_SKIP() << "needs gnuplot";
  for (const std::string plot : {"-", "/dev/stdout"}) {
    SCOPED_TRACE(plot);
    Streams setup;
    const std::unique_ptr<Drain> drain = drainFor("-", setup);
    ASSERT_NE(drain, nullptr);
    const ProgramResult result =
        linkhost({"render", "in.wav", "-o", "out.wav", "--plot", plot}, setup);
    const std::string picture = drain->finish();
    ASSERT_EQ(result.status, 0) << result.err;
    // The length is passed because the literal contains zero bytes, where a C string would end.
    // The comparison starts at the first byte, so a summary written ahead of the picture would
    // show.
    EXPECT_EQ(picture.substr(0, 16), std::string("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR", 16));
    int width = 0, height = 0, channels = 0;
    // Decoding the whole picture also catches one that was cut short or has text mixed in, which
    // its first bytes would not reveal.
    unsigned char* pixels =
        stbi_load_from_memory(reinterpret_cast<const unsigned char*>(picture.data()),
                              int(picture.size()), &width, &height, &channels, 3);
    // Does not end the test, so the lines below still run: freeing a null pointer does nothing,
    // and the sizes fail their own checks.
    EXPECT_NE(pixels, nullptr) << stbi_failure_reason();
    stbi_image_free(pixels);
    EXPECT_GT(width, 0);
    EXPECT_GT(height, 0);
    Sound output;
    ASSERT_TRUE(readSound(path("out.wav"), output));
    EXPECT_EQ(output.frames(), input.frames());
    EXPECT_NE(result.err.find("output:  out.wav"), std::string::npos) << result.err;
    EXPECT_EQ(entries(), (std::vector<std::string>{"in.wav", "out.wav"}));
    fs::remove(path("out.wav"));
  }
}

TEST_F(OutputFiles, AReportThatCannotBeWrittenIsNoSuccess) {
  // Only root can make the device node, so without it the cases for a full output are passed over
  // and the others still run.
  const bool root = geteuid() == 0;
  if (root) deviceNode("full", 7);
  const std::vector<std::vector<std::string>> commands = {
      {"info"},
      {"info", "--json"},
      {"render", "in.wav", "-o", "out.wav"},
      {"render", "in.wav", "-o", "out.wav", "--json"},
  };
  // Writes to these fail in different ways: EPIPE together with SIGPIPE, EBADF, and ENOSPC.
  enum class Output { readerGone, closed, full };
  for (const auto& command : commands) {
    for (const Output kind : {Output::readerGone, Output::closed, Output::full}) {
      if (kind == Output::full && !root) continue;
      SCOPED_TRACE(command.back() + (kind == Output::readerGone ? ", reader gone"
                                     : kind == Output::closed   ? ", closed"
                                                                : ", full"));
      Streams setup;
      if (kind == Output::readerGone) {
        int ends[2];
        ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
        // Closed before the run starts, so the very first write finds no reader and the outcome
        // does not depend on timing.
        close(ends[0]);
        setup.output = ends[1];
      } else if (kind == Output::closed) {
        setup.closeOutput = true;
      } else {
        setup.output = open(path("full").c_str(), O_WRONLY | O_CLOEXEC);
      }
      const ProgramResult result = linkhost(command, setup);
      if (kind == Output::readerGone) {
        // As a program that SIGPIPE ends.
        EXPECT_EQ(result.status, 128 + SIGPIPE);
        EXPECT_EQ(result.err, "");
      } else {
        EXPECT_EQ(result.status, 1);
        // The beginning is compared and the system's reason left open, as it differs between a
        // closed and a full output.
        EXPECT_EQ(result.err.rfind("linkhost: cannot write to standard output: ", 0), 0u)
            << result.err;
        EXPECT_EQ(lineCount(result.err), 1u) << result.err;
      }
      // The render itself is whole: nothing of the report went into it.
      if (command.front() == "render") {
        Sound output;
        ASSERT_TRUE(readSound(path("out.wav"), output));
        EXPECT_EQ(output.samples, input.samples);
        fs::remove(path("out.wav"));
      }
    }
  }
  // Sound to standard output whose reader went away, through libsndfile
  // and through the FLAC and WAV streams of linkhost's own.
  for (const char* type : {"au", "flac", "wav"}) {
    SCOPED_TRACE(type);
    int ends[2];
    ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
    // As above, there is no reader from the start, and here it is the sound itself that meets the
    // broken pipe.
    close(ends[0]);
    Streams setup;
    setup.output = ends[1];
    const ProgramResult result =
        linkhost({"render", "in.wav", "-o", "-", "-t", type}, setup);
    EXPECT_EQ(result.status, 128 + SIGPIPE);
    EXPECT_EQ(result.err, "");
  }
}

TEST_F(OutputFiles, HugeFiguresReadAsNumbersInTheSummary) {
  Sound huge;
  // 1e308 is close to the largest double, about 1.8e308, so its square or the sum of two such
  // samples is already infinite. The other channel is small, so that figures of very different
  // size stand in one summary.
  for (int i = 0; i < 100; ++i) huge.samples.insert(huge.samples.end(), {1e308, -1e-3});
  writeSound(path("huge.wav"), huge);
  const ProgramResult text = linkhost({"render", "huge.wav", "-o", "out.wav"});
  ASSERT_EQ(text.status, 0) << text.err;
  std::istringstream lines(text.out);
  std::string line;
  while (std::getline(lines, line)) EXPECT_LT(line.size(), 120u) << line;
  // In plain decimal notation 1e308 takes 309 digits, far over the 120 characters allowed to a
  // line, so the exponent form is required.
  EXPECT_NE(text.out.find("1.00000e+308"), std::string::npos) << text.out;

  const ProgramResult json = linkhost({"render", "huge.wav", "-o", "out.wav", "--json"});
  ASSERT_EQ(json.status, 0) << json.err;
  std::smatch peak;
  // The [^}]* keeps the match inside the "after" object. The number's character set has no room
  // for inf, nan or null, so a peak that overflowed would not match at all.
  ASSERT_TRUE(std::regex_search(json.out, peak,
                                std::regex("\"after\": \\{[^}]*\"peak\": ([-+0-9.e]+)")))
      << json.out;
  // Compared exactly: the JSON has to carry enough digits to read back as the same double.
  EXPECT_EQ(std::stod(peak[1]), 1e308);
}

}  // namespace
