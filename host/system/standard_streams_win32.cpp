// standard_streams.h on Windows: reports are written as raw bytes with
// WriteFile, UTF-8 on a console set to it as on a pipe or a file.
#include <windows.h>

#include <algorithm>
#include <cstdio>

#include "host/system/interruption.h"
#include "host/system/standard_streams.h"

// A closed standard stream has no handle on Windows: a write to it fails,
// and nothing is to be held.
void holdClosedStandardStreams() {}

int writeReport(int descriptor, const std::string& text, const std::string& written) {
  const HANDLE stream =
      GetStdHandle(descriptor == 2 ? STD_ERROR_HANDLE : STD_OUTPUT_HANDLE);
  std::size_t sent = 0;
  DWORD failure = 0;
  while (sent < text.size()) {
    if (endingSignal() != 0) return exitStatusForSignal(endingSignal());
    DWORD done = 0;
    const DWORD chunk = DWORD(std::min<std::size_t>(text.size() - sent, 1 << 20));
    if (stream == nullptr || stream == INVALID_HANDLE_VALUE ||
        !WriteFile(stream, text.data() + sent, chunk, &done, nullptr)) {
      failure = stream == nullptr ? ERROR_INVALID_HANDLE : GetLastError();
      break;
    }
    sent += done;
  }
  if (sent == text.size()) return 0;
  if (failure == ERROR_BROKEN_PIPE || failure == ERROR_NO_DATA) {
    noteBrokenPipe();
    return exitStatusForSignal(brokenPipeSignal);
  }
  std::fprintf(stderr, "linkhost: cannot write to standard %s: Windows error %lu%s\n",
               descriptor == 2 ? "error" : "output", static_cast<unsigned long>(failure),
               written.empty() ? "" : (" (" + written + " was written)").c_str());
  return exitFailed;
}
