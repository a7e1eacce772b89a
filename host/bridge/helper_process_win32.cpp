/*
 * Gives a process that hosts a DLL its pipe transfers, its crash report and a standard output kept
 * apart from the protocol. HandleStream moves whole buffers and keeps the Windows error of a
 * failed transfer, which whyFailed later puts into words. reportCrashesAs installs a filter that
 * writes one line to standard error and ends the process. takeProtocolOutput belongs before
 * anything prints, as text that reaches standard output earlier goes into the pipe.
 */
#include "host/bridge/helper_process_win32.h"

#include <fcntl.h>
#include <io.h>

#include <cstdint>
#include <cstdio>

#include "host/bridge/bridge_service.h"

namespace bridge {

// A pipe may hand over fewer bytes than asked for, so the loop goes on until size is used up: 8
// bytes may come as 3 and then 5. After false, data may be partly filled.
bool HandleStream::readAll(void* data, std::size_t size) {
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

bool HandleStream::writeAll(const void* data, std::size_t size) {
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

// Meaningful only after a transfer has returned false, as a successful one does not clear
// lastError. ERROR_NO_DATA is what a write gets when the pipe is being closed.
std::string HandleStream::whyFailed(bool reading) const {
  if (lastError == ERROR_BROKEN_PIPE || lastError == ERROR_NO_DATA)
    return reading ? peer + " closed its end of the pipe"
                   : peer + " no longer reads its end of the pipe";
  return std::string(reading ? "reading from " : "writing to ") + peer +
         "'s pipe failed (Windows error " + std::to_string(lastError) + ")";
}

// Each text starts with a blank, so it can follow the code directly and an unknown code leaves no
// gap.
std::string exceptionMeaning(DWORD code) {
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

namespace {

const char* crashPrefix = "";
UINT crashStatus = exitModuleCrashed;

void complain(const char* message) {
  const std::string line = std::string(crashPrefix) + message + "\n";
  DWORD written = 0;
  WriteFile(GetStdHandle(STD_ERROR_HANDLE), line.data(), DWORD(line.size()), &written,
            nullptr);
}

LONG WINAPI reportCrash(EXCEPTION_POINTERS* exception) {
  char message[160];
  const DWORD code = exception->ExceptionRecord->ExceptionCode;
  std::snprintf(message, sizeof message,
                "the module crashed: exception 0x%08lX%s at 0x%08lx", code,
                exceptionMeaning(code).c_str(),
                static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(
                    exception->ExceptionRecord->ExceptionAddress)));
  complain(message);
  // Ends the process at once, without exit handlers or DLL detach code, which might run into the
  // crashed module's broken state.
  TerminateProcess(GetCurrentProcess(), crashStatus);
  return EXCEPTION_EXECUTE_HANDLER;
}

}  // namespace

void reportCrashesAs(const char* prefix, int exitStatus) {
  // Only the pointer is kept, so prefix must stay valid until the process ends, as a literal does.
  // Both values are set before the filter is installed, so that a crash finds them.
  crashPrefix = prefix;
  crashStatus = UINT(exitStatus);
  // Keeps Windows from opening an error dialog, which would hold up the process until someone
  // closed it.
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
  SetUnhandledExceptionFilter(&reportCrash);
}

HANDLE takeProtocolOutput() {
  HANDLE process = GetCurrentProcess();
  HANDLE protocolOutput = nullptr;
  // Must come before _dup2, which closes the handle behind the C runtime's stdout. The duplicate
  // is not inheritable, so a child process cannot hold the pipe open through it.
  if (!DuplicateHandle(process, GetStdHandle(STD_OUTPUT_HANDLE), process, &protocolOutput,
                       0, FALSE, DUPLICATE_SAME_ACCESS))
    return nullptr;
  // GetStdHandle and the C runtime's descriptors are separate routes to standard output, so each
  // is redirected on its own.
  SetStdHandle(STD_OUTPUT_HANDLE, GetStdHandle(STD_ERROR_HANDLE));
  std::fflush(stdout);
  _dup2(_fileno(stderr), _fileno(stdout));
  return protocolOutput;
}

}  // namespace bridge
