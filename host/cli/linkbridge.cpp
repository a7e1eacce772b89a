// The Windows helper that hosts a 32-bit DLL of this link type for linkhost,
// which runs it under Wine as `linkbridge.exe` and speaks the bridge protocol
// with it over standard input and output; the request names the DLL.
//
// The helper loads the DLL as the host does and answers a describe or render
// request as linkhost's own process for a native module does (the same
// bridge_service.h, so the same chain of links), with raw blocks. Its
// standard output is kept for the protocol: whatever the module or the C
// runtime prints goes to standard error. A crash in the module ends the
// helper at once with a message on standard error and exit status 3; so
// does a module that ends the process itself while it validates.
#include <fcntl.h>
#include <io.h>

#include <cstdint>
#include <cstdio>
#include <new>
#include <string>
#include <vector>

#include "host/bridge/bridge_protocol.h"
#include "host/bridge/bridge_service.h"
#include "host/hosting/link_chain.h"
#include "host/hosting/module_loader.h"
#include "host/hosting/windows_text.h"
#include "host/validate/checks.h"
#include "host/validate/import_hooks_win32.h"
#include "host/validate/long_runs.h"

namespace {

using bridge::exitAnswered;
using bridge::exitModuleCrashed;
using bridge::exitNotByLinkhost;
using bridge::exitProtocolError;
using bridge::exitRequestFailed;

class HandleStream : public bridge::Stream {
 public:
  HandleStream(HANDLE input, HANDLE output) : input(input), output(output) {}

  bool readAll(void* data, std::size_t size) override {
    auto* bytes = static_cast<char*>(data);
    while (size > 0) {
      DWORD done = 0;
      if (!ReadFile(input, bytes, static_cast<DWORD>(size), &done, nullptr)) {
        lastError = GetLastError();
        return false;
      }
      if (done == 0) {
        lastError = ERROR_BROKEN_PIPE;  // the end of the stream
        return false;
      }
      bytes += done;
      size -= done;
    }
    return true;
  }

  bool writeAll(const void* data, std::size_t size) override {
    const auto* bytes = static_cast<const char*>(data);
    while (size > 0) {
      DWORD done = 0;
      if (!WriteFile(output, bytes, static_cast<DWORD>(size), &done, nullptr) ||
          done == 0) {
        lastError = GetLastError();
        return false;
      }
      bytes += done;
      size -= done;
    }
    return true;
  }

  // Why the last transfer failed, for a message. A closed end is linkhost's
  // doing (it ended the conversation, or it is gone); any other failure is
  // the pipe's, and blames nobody.
  std::string whyFailed(bool reading) const override {
    if (lastError == ERROR_BROKEN_PIPE || lastError == ERROR_NO_DATA)
      return reading ? "linkhost closed its end of the pipe"
                     : "linkhost no longer reads its end of the pipe";
    return std::string(reading ? "reading from" : "writing to") +
           " linkhost's pipe failed (Windows error " + std::to_string(lastError) + ")";
  }

 private:
  DWORD lastError = 0;
  HANDLE input;
  HANDLE output;
};

void complain(const std::string& message) {
  const std::string line = "linkbridge: " + message + "\n";
  DWORD written = 0;
  WriteFile(GetStdHandle(STD_ERROR_HANDLE), line.data(), DWORD(line.size()), &written,
            nullptr);
}

const char* exceptionName(DWORD code) {
  switch (code) {
    case EXCEPTION_ACCESS_VIOLATION:
      return " (access violation)";
    case EXCEPTION_ILLEGAL_INSTRUCTION:
      return " (illegal instruction)";
    case EXCEPTION_PRIV_INSTRUCTION:
      return " (privileged instruction)";
    case EXCEPTION_INT_DIVIDE_BY_ZERO:
      return " (integer division by zero)";
    case EXCEPTION_INT_OVERFLOW:
      return " (integer overflow)";
    case EXCEPTION_STACK_OVERFLOW:
      return " (stack overflow)";
    case EXCEPTION_BREAKPOINT:
      return " (breakpoint)";
    case EXCEPTION_DATATYPE_MISALIGNMENT:
      return " (misaligned data)";
    case EXCEPTION_ARRAY_BOUNDS_EXCEEDED:
      return " (array bounds exceeded)";
    case EXCEPTION_FLT_DIVIDE_BY_ZERO:
    case EXCEPTION_FLT_INVALID_OPERATION:
    case EXCEPTION_FLT_OVERFLOW:
    case EXCEPTION_FLT_UNDERFLOW:
    case EXCEPTION_FLT_INEXACT_RESULT:
    case EXCEPTION_FLT_DENORMAL_OPERAND:
    case EXCEPTION_FLT_STACK_CHECK:
      return " (floating-point exception)";
    case 0xC0000409:
      return " (stack buffer overrun)";
    default:
      return "";
  }
}

LONG WINAPI reportCrash(EXCEPTION_POINTERS* exception) {
  char message[160];
  const DWORD code = exception->ExceptionRecord->ExceptionCode;
  std::snprintf(message, sizeof message,
                "the module crashed: exception 0x%08lX%s at 0x%08lx", code,
                exceptionName(code),
                static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(
                    exception->ExceptionRecord->ExceptionAddress)));
  complain(message);
  TerminateProcess(GetCurrentProcess(), exitModuleCrashed);
  return EXCEPTION_EXECUTE_HANDLER;
}

// Keeps the process's standard output for the protocol: the returned handle
// is the pipe to linkhost, and the standard output everyone else sees, the
// C runtime's included, becomes standard error.
HANDLE takeProtocolOutput() {
  HANDLE process = GetCurrentProcess();
  HANDLE protocolOutput = nullptr;
  if (!DuplicateHandle(process, GetStdHandle(STD_OUTPUT_HANDLE), process, &protocolOutput,
                       0, FALSE, DUPLICATE_SAME_ACCESS))
    return nullptr;
  SetStdHandle(STD_OUTPUT_HANDLE, GetStdHandle(STD_ERROR_HANDLE));
  std::fflush(stdout);
  _dup2(_fileno(stderr), _fileno(stdout));
  return protocolOutput;
}

// linkhost names the DLL by its Linux path, in the file system's own bytes.
// Wine's kernel32 translates it to a Windows path and its file system turns
// that back into the same bytes, whatever the locale; the loader gets it in
// UTF-8 and takes the wide form. Empty when Wine maps no drive to the path.
std::string windowsPath(const std::string& path) {
  if (path.empty() || path[0] != '/') return path;
  using Translate = WCHAR* (*)(const char*);
  auto translate = reinterpret_cast<Translate>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleA("kernel32.dll"), "wine_get_dos_file_name")));
  if (translate == nullptr) return path;
  WCHAR* wide = translate(path.c_str());
  if (wide == nullptr) return "";
  const std::string translated = utf8FromWide(wide);
  HeapFree(GetProcessHeap(), 0, wide);
  return translated;
}

// The render's ring: linkhost's memory, which Wine opens by its Linux path
// as a file and maps shared, so that both see every write at once.
void* mapRing(const std::string& path, std::size_t size, std::string& error) {
  const std::string translated = windowsPath(path);
  if (translated.empty()) {
    error = "Wine maps no drive to " + path;
    return nullptr;
  }
  const std::wstring wide = wideFromUtf8(translated);
  HANDLE file = CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE,
                            FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    error =
        "cannot open " + path + " (Windows error " + std::to_string(GetLastError()) + ")";
    return nullptr;
  }
  HANDLE mapping = CreateFileMappingW(file, nullptr, PAGE_READWRITE, 0, 0, nullptr);
  void* view =
      mapping != nullptr ? MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, size) : nullptr;
  const DWORD failure = GetLastError();
  // The view keeps the mapping, and the mapping the file.
  if (mapping != nullptr) CloseHandle(mapping);
  CloseHandle(file);
  if (view == nullptr)
    error = "Windows error " + std::to_string(failure) + " mapping " + path;
  return view;
}

void replaceAll(std::string& text, const std::string& from, const std::string& to) {
  if (from.empty()) return;
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

bool fail(bridge::Stream& stream, const std::string& reason) {
  return bridge::failRequest(stream, reason);
}

// Each verdict a reply of its own, sent as it comes. A verdict that cannot
// be sent means linkhost is gone or has given up: nothing is left to do.
class BridgeSink : public CheckSink {
 public:
  explicit BridgeSink(HandleStream& stream) : stream(stream) {}
  void record(const std::string& name, CheckResult result, const std::string& detail,
              const Measurements& measurements) override {
    const std::uint32_t code = result == CheckResult::pass   ? bridge::verdictPass
                               : result == CheckResult::fail ? bridge::verdictFail
                                                             : bridge::verdictSkip;
    if (!bridge::writeReply(stream, bridge::statusVerdict,
                            bridge::encodeVerdict(code, name, detail, measurements))) {
      complain("a verdict could not be sent: " + stream.whyFailed(false));
      TerminateProcess(GetCurrentProcess(), exitProtocolError);
    }
  }

 private:
  HandleStream& stream;
};

// The seed's sequences that a compare request names, each output block and
// each sequence's end sent as a block reply as it comes.
void playSequencesForComparison(link_abi::LinkHandlerFactory factory,
                                const bridge::GroupRequest& request,
                                HandleStream& stream) {
  unsigned long long first = 0, count = 0;
  if (std::sscanf(request.sequence.c_str(), "%llu %llu", &first, &count) != 2) return;
  const auto send = [&](const bridge::PlayedBlock& block, const double* samples) {
    if (!bridge::writeReply(stream, bridge::statusBlock,
                            bridge::encodeBlock(block, samples))) {
      // linkhost has what it wants, or is gone.
      complain("a block could not be sent: " + stream.whyFailed(false));
      TerminateProcess(GetCurrentProcess(), exitProtocolError);
    }
  };
  PlayOptions options = sequencePlayOptions();
  bridge::PlayedBlock played;
  options.output = [&](const OutputBlock& block) {
    played.step = block.step;
    played.link = block.link;
    played.count = block.count;
    played.operation = block.operation;
    send(played, block.samples);
  };
  for (played.sequence = first; played.sequence < first + count; ++played.sequence) {
    const std::vector<std::uint8_t> bytes = sequenceBytes(request.seed, played.sequence);
    const PlayResult result =
        playOperations(factory, bytes.data(), bytes.size(), options);
    played.step = result.steps;
    played.link = 0;
    played.count = bridge::sequenceEnd;
    played.operation = "end of sequence";
    send(played, nullptr);
  }
}

// A module that ends the process in the middle of a group has crashed it,
// whatever status it gives: the group's last reply never comes.
void reportModuleEnding(const std::string& how) {
  complain("the module ended the process with " + how);
  TerminateProcess(GetCurrentProcess(), exitModuleCrashed);
}

// Returns the process's exit status. The final reply is sent only once the
// group has run to its end.
int validate(link_abi::LinkHandlerFactory factory, const std::string& modulePath,
             const bridge::GroupRequest& request, HandleStream& stream) {
  const CheckGroup* group = nullptr;
  for (const CheckGroup& candidate : checkGroups())
    if (request.group == candidate.name) group = &candidate;
  const bool replay = request.group == bridge::replaySequenceGroup;
  const bool compare = request.group == bridge::compareSequencesGroup;
  if (!replay && !compare && (group == nullptr || !group->loadsModule)) {
    fail(stream, "the Windows helper has no group of checks \"" + request.group +
                     "\" to run on a module");
    return exitRequestFailed;
  }
  // Before the factory runs, so that what the module does from its first
  // call on is guarded. A slot left unpatched is no fault of the module's:
  // its boxes may then fail to come, and its ending is still a crash, as
  // the final reply never comes; the group's output says which.
  reportProcessEndingWith(&reportModuleEnding);
  const std::string unguarded = guardLoadedModules();
  if (!unguarded.empty())
    complain("not every import of the module is guarded: " + unguarded);
  if (!bridge::writeReply(stream, bridge::statusOk, {})) return exitProtocolError;
  CheckSettings settings;
  settings.strictness = request.strictness;
  settings.seed = request.seed;
  settings.durationMilliseconds = int(request.durationMilliseconds);
  settings.modulePath = modulePath;
  BridgeSink sink(stream);
  if (compare)
    playSequencesForComparison(factory, request, stream);
  else if (replay)
    replayOneSequence(
        factory,
        std::vector<std::uint8_t>(request.sequence.begin(), request.sequence.end()),
        sink);
  else
    group->run(factory, settings, sink);
  return bridge::writeReply(stream, bridge::statusOk, {}) ? exitAnswered
                                                          : exitProtocolError;
}

}  // namespace

int main(int argc, char**) {
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
  SetUnhandledExceptionFilter(&reportCrash);
  _setmode(_fileno(stdin), _O_BINARY);
  HANDLE protocolOutput = takeProtocolOutput();
  if (argc != 1 || protocolOutput == nullptr) {
    complain("usage: linkbridge.exe, spoken to by linkhost on standard input");
    return exitNotByLinkhost;
  }
  HandleStream stream(GetStdHandle(STD_INPUT_HANDLE), protocolOutput);

  std::uint32_t kind = 0;
  std::string modulePath;
  ChainSettings settings;
  bridge::GroupRequest group;
  bridge::RingRequest ring;
  std::uint32_t version = 0;
  const bridge::RequestRead read =
      bridge::readRequest(stream, kind, modulePath, settings, group, ring, version);
  if (read == bridge::RequestRead::otherVersion) {
    fail(stream, bridge::otherVersionReason("the Windows helper", version));
    return exitRequestFailed;
  }
  if (read != bridge::RequestRead::request) {
    complain("standard input does not speak the linkhost bridge protocol");
    return exitProtocolError;
  }
  const std::string loadPath = windowsPath(modulePath);
  if (loadPath.empty()) {
    fail(stream, "cannot load module " + modulePath +
                     ": Wine maps no drive to it (the prefix's dosdevices/z: is "
                     "usually a link to /)");
    return exitRequestFailed;
  }
  LoadedModule module;
  std::string error;
  if (!loadModule(loadPath, module, error)) {
    replaceAll(error, loadPath, modulePath);
    fail(stream, error);
    return exitRequestFailed;
  }
  // The checks make their handlers themselves.
  if (kind == bridge::validateRequest)
    return validate(module.factory, modulePath, group, stream);
  bridge::ServiceSettings service;
  service.processName = "the Windows helper";
  service.memoryName = "its 32-bit memory";
  service.complain = &complain;
  service.mapRing = &mapRing;
  return bridge::answerModuleRequest(kind, module.factory, modulePath, settings, ring,
                                     stream, service);
}
