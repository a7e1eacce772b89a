// linkhost's end of a process that hosts a module and speaks the bridge
// protocol (bridge_protocol.h) with it over a pair of pipes: the Windows
// helper under Wine for a DLL (wine_bridge.h), or a child of linkhost's own
// for a native module (native_engine.h). linkhost itself never runs the
// module's code, so whatever the module does ends at most that process.
//
// Every answer is awaited within a limit (see limitHelperAnswers), and an
// ending signal ends the wait at once. A conversation that breaks off ends
// the process (killed, if need be, and reaped) and says in one line how it
// ended; each kind of process words that in its own way.
#ifndef ZELM_HOST_BRIDGE_HOSTING_SESSION_H
#define ZELM_HOST_BRIDGE_HOSTING_SESSION_H

#include <memory>
#include <string>
#include <vector>

#include "host/bridge/bridge_protocol.h"
#include "host/hosting/block_engine.h"
#include "host/hosting/link_chain.h"
#include "host/hosting/module_description.h"
#include "host/system/subprocess.h"

// How long a hosting process may take over each answer, and to exit at the
// end: `milliseconds` for all of them, or with 0 the defaults in
// subprocess.h. Set before the process starts.
void limitHelperAnswers(int milliseconds);
// The limits it set: the first answer (the Windows helper's may wait for
// Wine to make its prefix) and every later one.
int firstAnswerMilliseconds();
int laterAnswerMilliseconds();

// The pipes to the process, each transfer within the current limit; the last
// transfer's result says why a conversation broke off.
class PipeStream : public bridge::Stream {
 public:
  PipeStream(int fromProcess, int toProcess)
      : fromProcess(fromProcess), toProcess(toProcess) {}
  // Both pipes are non-blocking: what can go at once goes without a wait,
  // and only the rest is waited for.
  bool readAll(void* data, std::size_t size) override;
  bool writeAll(const void* data, std::size_t size) override;

  int limit = noTimeLimit;
  Transfer last = Transfer::complete;

 private:
  int fromProcess;
  int toProcess;
};

// One run of a hosting process: started for one request, ended by finish().
class HostingSession {
 public:
  HostingSession() = default;
  HostingSession(const HostingSession&) = delete;
  HostingSession& operator=(const HostingSession&) = delete;
  virtual ~HostingSession() = default;

  bridge::Stream& channel() { return *stream; }
  PipeStream& pipe() { return *stream; }
  // Kills the process if asked, then reaps it.
  ChildEnding end(bool killFirst);
  // The module as the process is to load it (see bridge_protocol.h).
  const std::string& modulePathToSend() const { return sentPath; }

  // The reason for a conversation that broke off `when` ("at block 3").
  // The process is ended: an interrupted, overdue or broken conversation
  // does not go on.
  std::string brokenOff(const std::string& when);
  // Reads the reply to a request: its payload when the status is good, else
  // false with the process's reason.
  bool readReply(std::vector<unsigned char>& payload, const std::string& when,
                 std::string& error);
  // Waits for the process to end; false, with a reason, unless it exited
  // with 0.
  bool finish(std::string& error);

  // How a message names the process: "the Windows helper (wine
  // linkbridge.exe)", and in short: "the Windows helper".
  virtual std::string name() const = 0;
  virtual std::string shortName() const = 0;

 protected:
  // Once the process has started: the conversation over its pipes.
  void converse(int firstLimitMilliseconds);

  // Where the conversation was when it broke off `when`.
  virtual std::string place(const std::string& when) const { return when; }
  // How a process that ended by itself while it owed an answer ended.
  virtual std::string endedEarly(const ChildEnding& ending,
                                 const std::string& when) const;
  // How one that ended once it had answered everything failed.
  virtual std::string endedBadly(const ChildEnding& ending) const;

  ChildProcess process;
  std::string givenPath;  // the module as the user named it
  std::string sentPath;   // as the process was given it

 private:
  std::unique_ptr<PipeStream> stream;
};

// A render through a hosting process whose session has started.
std::unique_ptr<BlockEngine> startHostedRender(std::unique_ptr<HostingSession> session,
                                               const ChainSettings& settings,
                                               std::string& error);
// What the module of a started session describes; `path` names it in a message.
bool describeHostedModule(HostingSession& session, const std::string& path,
                          ModuleDescription& description, std::string& error);

#endif
