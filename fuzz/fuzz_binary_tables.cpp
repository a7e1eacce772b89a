// libFuzzer target: each input is a module file, read by the validator's
// ELF and PE readers. A reader that keeps more names than the file can hold,
// a name longer than the cut or a detail of more than 32 names aborts; the
// sanitizers and libFuzzer's limits catch stray reads, slowness and memory.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzz/binary_tables_summary.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string broken;
  binaryTablesSummary(std::string_view(reinterpret_cast<const char*>(data), size),
                      broken);
  if (!broken.empty()) {
    std::fprintf(stderr, "broken bound: %s\n", broken.c_str());
    std::abort();
  }
  return 0;
}
