// The block-sized pieces of work the benchmarks time, each beside its
// baseline: the same work written for speed here, with no link in between.
//
// The links are the module's, loaded as a host loads it, so every figure
// includes what a host pays for a call through the table. Each scenario runs
// one block per call of `link()` or `baseline()`; the state they carry from
// block to block (filter state, sums) stays realistic for as long as they run.
#ifndef ZELM_BENCH_SCENARIOS_H
#define ZELM_BENCH_SCENARIOS_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "contract/link_type_abi.h"
#include "host/hosting/module_loader.h"

namespace bench {

constexpr int blockFrames = link_abi::maxFrames;
constexpr int blockSamples = link_abi::blockSamples;

class Scenario {
 public:
  virtual ~Scenario() = default;
  virtual void link() = 0;
  virtual void baseline() = 0;
  // Both sides leave the same bits in their outputs; false names the first
  // difference in `why`.
  virtual bool outputsAgree(std::string& why) = 0;
};

struct ScenarioInfo {
  const char* name;
  const char* linkSide;
  const char* baselineSide;
  double goal;  // largest acceptable ratio, or 0 when the ratio is information
  std::unique_ptr<Scenario> (*make)();
};

// Every scenario, in the order they are reported.
const std::vector<ScenarioInfo>& scenarios();

// The fast filter of the baselines gives the bits of the reference filter on
// a signal that never needs settling; false names the first difference in
// `why`.
bool fastFilterMatchesReference(std::string& why);

// The module's factory, loaded once.
LinkHandlerFactory moduleFactory();

// Keeps the compiler from dropping or merging stores to `memory`: the block
// clear a link must do stays a clear even when the next step overwrites it.
inline void touch(void* memory) { asm volatile("" : : "r"(memory) : "memory"); }

}  // namespace bench

#endif
