// Runs the helper programs linkhost relies on (Wine, gnuplot) with pipes to
// their standard streams. Their standard error goes to a temporary file, so
// a chatty helper never blocks, and its last line explains a failure.
#ifndef ZELM_HOST_SUBPROCESS_H
#define ZELM_HOST_SUBPROCESS_H

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

struct ProcessRequest {
  std::vector<std::string> arguments;  // the first is the program's path
  // Set in the child's environment on top of linkhost's own.
  std::vector<std::pair<std::string, std::string>> environment;
  bool pipeInput = false;   // else the child reads /dev/null
  bool pipeOutput = false;  // else it writes to outputFile
  int outputFile = -1;      // a descriptor for its standard output, or -1 for /dev/null
};

class ChildProcess {
 public:
  ChildProcess() = default;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // Closes the pipes and waits for a child still running.
  ~ChildProcess();

  bool start(const ProcessRequest& request, std::string& error);
  int input() const { return inputPipe; }    // -1 unless piped
  int output() const { return outputPipe; }  // -1 unless piped
  void closeInput();
  // Closes the pipes and waits. Empty when the child exited with status 0,
  // else how it ended ("exited with status 3", "was killed by signal 9"),
  // followed by the last line it wrote to standard error, if any.
  std::string finish();

 private:
  std::string lastErrorLine() const;

  pid_t pid = -1;
  int inputPipe = -1;
  int outputPipe = -1;
  int errorFile = -1;
};

// The program's path found on PATH, or empty.
std::string findProgram(const std::string& name);

// Writes or reads `size` bytes, riding out interruptions and short counts;
// false on an error or a premature end.
bool writeFully(int descriptor, const void* data, std::size_t size);
bool readFully(int descriptor, void* data, std::size_t size);

#endif
