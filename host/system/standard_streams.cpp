/*
 * Fills closed standard descriptors from /dev/null, and writes reports in a loop that rides out
 * short writes and turns whatever stops it into an exit status.
 */
#include "host/system/standard_streams.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include "host/system/interruption.h"

void holdClosedStandardStreams() {
  for (int stream : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
    if (fcntl(stream, F_GETFD) >= 0 || errno != EBADF) continue;
    const int held = open("/dev/null", O_RDONLY);
    // open returns the lowest free number and the streams are taken in ascending order, so `held`
    // normally is `stream` already and must then stay open.
    if (held >= 0 && held != stream) {
      dup2(held, stream);
      close(held);
    }
  }
}

int writeReport(int descriptor, const std::string& text, const std::string& written) {
  std::size_t sent = 0;
  int failure = 0;
  while (sent < text.size()) {
    const ssize_t done = write(descriptor, text.data() + sent, text.size() - sent);
    if (done > 0) {
      sent += std::size_t(done);
      continue;
    }
    // A reader that stopped reading does not hold up a Ctrl-C.
    if (done < 0 && errno == EINTR && endingSignal() == 0) continue;
    if (done < 0 && errno == EINTR) return exitStatusForSignal(endingSignal());
    // A write that returns 0 sets no errno, so it counts as EIO instead of looping for ever.
    failure = done < 0 ? errno : EIO;
    break;
  }
  if (failure == 0) return 0;
  if (failure == EPIPE) {
    noteBrokenPipe();
    return exitStatusForSignal(SIGPIPE);
  }
  std::fprintf(stderr, "linkhost: cannot write to standard %s: %s%s\n",
               descriptor == STDERR_FILENO ? "error" : "output", std::strerror(failure),
               written.empty() ? "" : (" (" + written + " was written)").c_str());
  return exitFailed;
}
