// What subprocess.h declares that the Windows build uses: whole writes and
// reads on a C runtime descriptor. Child processes on Windows are the
// validator's (host/validate/group_process_win32.cpp), in job objects.
#include <io.h>

#include <algorithm>

#include "host/system/subprocess.h"

bool writeFully(int descriptor, const void* data, std::size_t size) {
  const auto* bytes = static_cast<const char*>(data);
  while (size > 0) {
    const int done =
        _write(descriptor, bytes, unsigned(std::min<std::size_t>(size, 1 << 20)));
    if (done <= 0) return false;
    bytes += done;
    size -= std::size_t(done);
  }
  return true;
}
