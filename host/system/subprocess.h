// Runs the helper programs linkhost relies on (Wine, gnuplot) with pipes to
// their standard streams. Their standard error goes to a temporary file, so
// a chatty helper never blocks, and its last line explains a failure.
//
// Nothing here waits for a child for ever: every wait takes a limit, and
// gives up at once when an ending signal arrives (see interruption.h).
#ifndef ZELM_HOST_SYSTEM_SUBPROCESS_H
#define ZELM_HOST_SYSTEM_SUBPROCESS_H

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <string>
#include <utility>
#include <vector>

// A limit on a wait, in milliseconds; noTimeLimit waits as long as it takes.
constexpr int noTimeLimit = -1;

// What linkhost allows a child unless --timeout says otherwise: each answer
// of the Windows helper, and gnuplot's drawing, may take a minute; the
// helper's first answer five minutes, as Wine may be making its prefix.
constexpr int defaultAnswerMilliseconds = 60 * 1000;
constexpr int defaultHelperStartMilliseconds = 300 * 1000;

struct ProcessRequest {
  std::vector<std::string> arguments;  // the first is the program's path
  // Set in the child's environment on top of linkhost's own.
  std::vector<std::pair<std::string, std::string>> environment;
  bool pipeInput = false;   // else the child reads /dev/null
  bool pipeOutput = false;  // else it writes to outputFile
  int outputFile = -1;      // a descriptor for its standard output, or -1 for /dev/null
};

// How a child ended.
struct ChildEnding {
  bool clean = true;      // it exited with status 0
  bool bySignal = false;  // a signal killed it (not linkhost's time limit)
  bool timedOut = false;  // it had not exited in time, and linkhost killed it
  int exitStatus = 0;     // the status it exited with, when it exited
  int signal = 0;         // the signal that ended it, when one did
  // Empty when clean, else how it ended ("exited with status 3", "was killed
  // by signal 11 (Segmentation fault)", "did not exit within 2 s"), followed
  // by the last line it wrote to standard error, if any.
  std::string description;
};

class ChildProcess {
 public:
  ChildProcess() = default;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // A child still running is abandoned: it is killed, then waited for.
  ~ChildProcess();

  bool start(const ProcessRequest& request, std::string& error);
  // Starts a copy of this process, without exec, that runs `body` and exits
  // with what it returns (it never returns to the caller). The copy runs in
  // a process group of its own, which kill(), finish() and an ending signal
  // end whole; it dies with linkhost. What it starts and leaves behind, in
  // a session of its own too, becomes linkhost's child, which finish() ends
  // and reaps. It starts with every signal's default
  // handling and none blocked, standard input from /dev/null, standard
  // output pointed at standard error, and no descriptor of linkhost's but
  // those three and the ends of its two pipes, which `body` is given.
  bool startCopy(const std::function<int(int fromParent, int toParent)>& body,
                 std::string& error);
  // Both pipes are non-blocking: read and write them with readWithin and
  // writeWithin.
  int input() const { return inputPipe; }    // -1 unless piped
  int output() const { return outputPipe; }  // -1 unless piped
  void closeInput();
  // Kills the child with SIGKILL, if it runs; finish() then reaps it.
  void kill();
  // The signal that stopped the child, if it is stopped (SIGSTOP, SIGTSTP),
  // else 0.
  int stopSignal() const;
  // Closes the pipes and waits up to `limitMilliseconds` for the child to
  // exit; one that has not is killed (and then reported as timed out).
  ChildEnding finish(int limitMilliseconds);
  // As finish(noTimeLimit), but only the description.
  std::string finish() { return finish(noTimeLimit).description; }
  // The first `limit` bytes the child has written to standard error so far.
  std::string errorOutput(std::size_t limit) const;

 private:
  std::string lastErrorLine() const;

  pid_t pid = -1;
  int inputPipe = -1;
  int outputPipe = -1;
  int errorFile = -1;
  bool ownGroup = false;              // a process group of its own, ended whole
  std::vector<pid_t> childrenBefore;  // linkhost's, when the copy started
};

// The program's path found on PATH, or empty.
std::string findProgram(const std::string& name);

// A signal as a report names it: "SIGSEGV (Segmentation fault)".
std::string signalName(int signal);

// How a transfer ended.
enum class Transfer {
  complete,
  closed,       // the other side closed its end (end of file, or EPIPE)
  failed,       // another error; errno says which
  timedOut,     // the other side did not keep up within the limit
  interrupted,  // an ending signal arrived
};

// Writes or reads `size` bytes, riding out short counts, within
// `limitMilliseconds` for the whole transfer (or noTimeLimit).
Transfer writeWithin(int descriptor, const void* data, std::size_t size,
                     int limitMilliseconds);
Transfer readWithin(int descriptor, void* data, std::size_t size, int limitMilliseconds);

// Without a time limit; false on anything but a complete transfer.
bool writeFully(int descriptor, const void* data, std::size_t size);
bool readFully(int descriptor, void* data, std::size_t size);

// $TMPDIR, else the system's folder for temporary files.
std::string temporaryDirectory();
// A temporary file there, named `prefix`-XXXXXX, unlinked at once so that
// nothing is left behind however linkhost ends; -1, with errno, on failure.
int anonymousFile(const char* prefix);

// A limit in seconds as text for a message: "2 s", "0.5 s".
std::string secondsText(int limitMilliseconds);

// A process as /proc shows it: its id, its parent, process group and
// session, and its state letter (R, S, T for stopped, Z for a zombie...).
struct ProcessEntry {
  pid_t pid = 0, parent = 0, group = 0, session = 0;
  char state = '?';
};
// Every process this one can see now.
std::vector<ProcessEntry> allProcesses();
// The processes whose parent is `parent` now.
std::vector<pid_t> childrenOf(pid_t parent);

#endif
