#include "host/bridge/native_engine.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>

#include "host/bridge/bridge_service.h"
#include "host/bridge/hosting_session.h"
#include "host/hosting/module_loader.h"
#include "host/hosting/operation_record.h"

namespace {

// What the module's process says of its own end when it ends itself: a
// page shared across fork(), as the operation record is, since by then the
// pipe may be in the middle of a block. Empty unless it did.
struct EndingReport {
  static constexpr std::size_t size = 400;
  volatile char reason[size];
};

void writeReport(EndingReport* report, const std::string& reason) {
  if (report == nullptr) return;
  std::size_t i = 0;
  for (; i + 1 < EndingReport::size && i < reason.size(); ++i) {
    const char c = reason[i];
    // The module's words reach a terminal: no control character of theirs.
    report->reason[i] = (c >= 0 && c < ' ') || c == 0x7f ? '?' : c;
  }
  report->reason[i] = '\0';
}

std::string readReport(const EndingReport* report) {
  std::string reason;
  if (report == nullptr) return reason;
  for (std::size_t i = 0; i < EndingReport::size && report->reason[i] != '\0'; ++i)
    reason += report->reason[i];
  return reason;
}

// The child's end of its pipes. Its reads take what has come at once, and
// sleep on the pipe for the rest (the blocks themselves come through the
// ring, whose wait spins first).
class DescriptorStream : public bridge::Stream {
 public:
  DescriptorStream(int fromParent, int toParent)
      : fromParent(fromParent), toParent(toParent) {
    const int flags = fcntl(fromParent, F_GETFL);
    if (flags >= 0) fcntl(fromParent, F_SETFL, flags | O_NONBLOCK);
  }
  bool readAll(void* data, std::size_t size) override {
    auto* bytes = static_cast<char*>(data);
    while (size > 0) {
      const ssize_t done = read(fromParent, bytes, size);
      if (done > 0) {
        bytes += done;
        size -= std::size_t(done);
        continue;
      }
      if (done < 0 && errno == EINTR) continue;
      if (done == 0 || errno != EAGAIN) {
        failure = done < 0 ? errno : 0;
        return false;
      }
      pollfd ready{fromParent, POLLIN, 0};
      poll(&ready, 1, -1);
    }
    return true;
  }
  bool writeAll(const void* data, std::size_t size) override {
    const auto* bytes = static_cast<const char*>(data);
    while (size > 0) {
      const ssize_t done = write(toParent, bytes, size);
      if (done < 0 && errno == EINTR) continue;
      if (done <= 0) {
        failure = done < 0 ? errno : 0;
        return false;
      }
      bytes += done;
      size -= std::size_t(done);
    }
    return true;
  }
  std::string whyFailed(bool reading) const override {
    if (failure == 0 || failure == EPIPE)
      return reading ? "linkhost closed its end of the pipe"
                     : "linkhost no longer reads its end of the pipe";
    return std::string(reading ? "reading from" : "writing to") +
           " linkhost's pipe failed (" + std::strerror(failure) + ")";
  }

 private:
  int fromParent;
  int toParent;
  int failure = 0;
};

EndingReport* childReport = nullptr;

void* mapRing(const std::string& path, std::size_t size, std::string& error) {
  const int file = open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (file < 0) {
    error = path + ": " + std::strerror(errno);
    return nullptr;
  }
  void* memory = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, file, 0);
  const int failure = errno;
  close(file);
  if (memory != MAP_FAILED) return memory;
  error = std::strerror(failure);
  return nullptr;
}

void complainInChild(const std::string& reason) {
  writeReport(childReport, "the module's process broke off: " + reason);
}

// The module's process: it reads the request, loads the module and answers,
// as the Windows helper does. Returns its exit status.
int hostInChild(int fromParent, int toParent, OperationRecord* record,
                EndingReport* report) {
  childReport = report;
  DescriptorStream stream(fromParent, toParent);
  std::uint32_t kind = 0;
  std::string modulePath;
  ChainSettings settings;
  bridge::GroupRequest group;
  bridge::RingRequest ring;
  std::uint32_t version = 0;
  const bridge::RequestRead read =
      bridge::readRequest(stream, kind, modulePath, settings, group, ring, version);
  bridge::ServiceSettings service;
  service.processName = "the module's process";
  service.memoryName = "its memory";
  service.record = record;
  service.complain = &complainInChild;
  service.mapRing = &mapRing;
  // The module's process is linkhost itself, forked: a request of another
  // version cannot come, and would be no request of this protocol.
  if (read != bridge::RequestRead::request ||
      (kind != bridge::describeRequest && kind != bridge::renderRequest)) {
    complainInChild("linkhost's request is not one of the bridge protocol's");
    return bridge::exitProtocolError;
  }
  // An exception the module lets out is its end: nothing after it can be
  // trusted, and it is to be told, not to abort the process unexplained.
  try {
    enterOperation(record, "loading the module");
    LoadedModule module;
    std::string error;
    if (!loadModule(modulePath, module, error)) {
      bridge::failRequest(stream, error);
      return bridge::exitRequestFailed;
    }
    return bridge::answerModuleRequest(kind, module.factory, modulePath, settings, ring,
                                       stream, service);
  } catch (const std::exception& exception) {
    writeReport(report, "the module threw an exception out of " + lastOperation(record) +
                            " (" + exception.what() + ")");
  } catch (...) {
    writeReport(report, "the module threw an exception out of " + lastOperation(record));
  }
  return bridge::exitProtocolError;
}

// A copy of linkhost that hosts the module, and the pages it leaves its
// last words in.
class ModuleProcess : public HostingSession {
 public:
  ~ModuleProcess() override {
    end(true);
    freeOperationRecord(record);
    if (report != nullptr) munmap(report, sizeof(EndingReport));
  }

  bool start(const std::string& path, std::string& error) {
    givenPath = path;
    sentPath = path;
    record = makeSharedOperationRecord();
    void* page = mmap(nullptr, sizeof(EndingReport), PROT_READ | PROT_WRITE,
                      MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (record == nullptr || page == MAP_FAILED) {
      error = std::string("cannot host module ") + path + ": " + std::strerror(errno);
      return false;
    }
    report = static_cast<EndingReport*>(page);
    writeReport(report, "");
    OperationRecord* operations = record;
    EndingReport* ending = report;
    if (!process.startCopy(
            [operations, ending](int fromParent, int toParent) {
              return hostInChild(fromParent, toParent, operations, ending);
            },
            error))
      return false;
    // No Wine to start: the first answer has the time of any other.
    converse(laterAnswerMilliseconds());
    return true;
  }

  std::string name() const override { return "the module's process"; }
  std::string shortName() const override { return "the module's process"; }

 protected:
  std::string place(const std::string& when) const override {
    const std::string operation = lastOperation(record);
    return operation.empty() ? when : "during " + operation;
  }

  std::string endedEarly(const ChildEnding& ending,
                         const std::string& when) const override {
    const std::string own = readReport(report);
    if (!own.empty()) return own;
    if (ending.signal != 0)
      return name() + " crashed with SIG" + signalAbbreviation(ending.signal) + " (" +
             strsignal(ending.signal) + ") " + place(when);
    return "the module ended its process (exit status " +
           std::to_string(ending.exitStatus) + ") " + place(when);
  }

  std::string endedBadly(const ChildEnding& ending) const override {
    return endedEarly(ending, "at its end");
  }

 private:
  static std::string signalAbbreviation(int signal) {
    const char* abbreviation = sigabbrev_np(signal);
    return abbreviation != nullptr ? abbreviation : std::to_string(signal);
  }

  OperationRecord* record = nullptr;
  EndingReport* report = nullptr;
};

}  // namespace

std::unique_ptr<BlockEngine> startNativeEngine(const std::string& path,
                                               const ChainSettings& settings,
                                               std::string& error) {
  auto session = std::make_unique<ModuleProcess>();
  if (!session->start(path, error)) return nullptr;
  return startHostedRender(std::move(session), settings, error);
}

bool describeNativeModule(const std::string& path, ModuleDescription& description,
                          std::string& error) {
  ModuleProcess session;
  if (!session.start(path, error)) return false;
  return describeHostedModule(session, path, description, error);
}
