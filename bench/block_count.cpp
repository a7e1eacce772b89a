// Runs one side of one scenario for a given number of blocks and nothing
// else, for counting instructions under callgrind: the difference between
// two runs of different lengths is the cost of the blocks alone.
//
// Usage: zelm_block_count SCENARIO link|baseline BLOCKS
//        zelm_block_count --list
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bench/scenarios.h"

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--list") == 0) {
    for (const bench::ScenarioInfo& info : bench::scenarios())
      std::printf("%s\n", info.name);
    return 0;
  }
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s SCENARIO link|baseline BLOCKS | --list\n", argv[0]);
    return 2;
  }
  const bool link = std::strcmp(argv[2], "link") == 0;
  if (!link && std::strcmp(argv[2], "baseline") != 0) {
    std::fprintf(stderr, "the side is link or baseline, not %s\n", argv[2]);
    return 2;
  }
  const long blocks = std::strtol(argv[3], nullptr, 10);
  for (const bench::ScenarioInfo& info : bench::scenarios()) {
    if (std::strcmp(info.name, argv[1]) != 0) continue;
    std::unique_ptr<bench::Scenario> scenario = info.make();
    for (long block = 0; block < blocks; ++block) {
      if (link)
        scenario->link();
      else
        scenario->baseline();
    }
    return 0;
  }
  std::fprintf(stderr, "no scenario %s\n", argv[1]);
  return 2;
}
