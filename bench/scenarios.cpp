#include "bench/scenarios.h"

#include <cfloat>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "contract/audio_link_fields.h"
#ifndef _WIN32
#include "platform/user32.h"
#endif
#include "host/hosting/menu_items.h"
#include "testing/golden_signal.h"
#include "testing/module_under_test.h"

namespace bench {

LinkHandlerFactory moduleFactory() {
  static LinkHandlerFactory factory = [] {
#ifndef _WIN32
    // Loaded before the module, as the reference host loads it: the
    // module's unload at exit still reaches into the stand-in.
    SetMessageBoxHook(nullptr, nullptr);
#endif
    return moduleUnderTest();
  }();
  return factory;
}

namespace {

constexpr double coefficient = referenceCoefficient;
constexpr std::size_t blockBytes = sizeof(double) * blockSamples;

// A block of noise around a DC offset, the same on every call with one seed.
std::vector<double> noiseBlock(std::uint64_t seed, double offset) {
  std::uint64_t state = seed;
  return pseudoRandomBlock(state, offset);
}

// The DC filter written for speed: both channels' state in registers for the
// whole block, the channels interleaved so their chains overlap.
struct FastFilter {
  double inLeft = 0.0, inRight = 0.0, outLeft = 0.0, outRight = 0.0;

  void run(double* __restrict samples) {
    double il = inLeft, ir = inRight, ol = outLeft, orr = outRight;
    for (int frame = 0; frame < blockFrames; ++frame) {
      const double xl = samples[2 * frame];
      const double xr = samples[2 * frame + 1];
      ol = (xl - il) + ol * coefficient;
      orr = (xr - ir) + orr * coefficient;
      il = xl;
      ir = xr;
      samples[2 * frame] = ol;
      samples[2 * frame + 1] = orr;
    }
    inLeft = il, inRight = ir, outLeft = ol, outRight = orr;
  }
};

// The clears and copies of the floor and of the host's routine: the C
// library's natively, where it is the machine's fastest; in the 32-bit
// Windows build the processor's string instructions, since the C library
// there is the system's msvcrt, whose speed neither a host nor a module can
// count on.
#if defined(_WIN32) && defined(__i386__)
void clearBlock(double* samples) {
  std::uint32_t* to = reinterpret_cast<std::uint32_t*>(samples);
  std::uint32_t words = 2 * blockSamples;
  asm volatile("rep stosl" : "+D"(to), "+c"(words) : "a"(0u) : "memory");
}
void copySamples(double* __restrict to, const double* __restrict from, int count) {
  if (count <= 0) return;
  std::uint32_t words = 2u * std::uint32_t(count);
  asm volatile("rep movsl" : "+D"(to), "+S"(from), "+c"(words) : : "memory");
}
#else
void clearBlock(double* samples) { std::memset(samples, 0, blockBytes); }
void copySamples(double* __restrict to, const double* __restrict from, int count) {
  if (count > 0) std::memcpy(to, from, sizeof(double) * std::size_t(count));
}
#endif
void copyBlock(double* __restrict to, const double* __restrict from) {
  copySamples(to, from, blockSamples);
}

// The host's routines. The context is the block to copy in.
void ZELM_HOST_MEMBER_CALL copyIn(void* context, BlockDescriptor* block) {
  copySamples(block->buffers[0], static_cast<const double*>(context),
              block->frames * block->channelCounts[0]);
}
void ZELM_HOST_MEMBER_CALL leaveAsIs(void*, BlockDescriptor*) {}

void sumInto(double* __restrict samples, const double* __restrict input) {
  for (int i = 0; i < blockSamples; ++i) samples[i] = input[i] + samples[i];
}

// The first sum into a cleared block, fused with the clear: a + 0.0 is what
// adding `a` to a cleared sample gives, bit for bit (-0.0 included).
void firstSumInto(double* __restrict samples, const double* __restrict input) {
  for (int i = 0; i < blockSamples; ++i) samples[i] = input[i] + 0.0;
}

bool sameBits(const double* a, const double* b, int count, std::string& why) {
  if (std::memcmp(a, b, sizeof(double) * std::size_t(count)) == 0) return true;
  for (int i = 0; i < count; ++i) {
    if (std::memcmp(&a[i], &b[i], sizeof(double)) != 0) {
      char text[120];
      std::snprintf(text, sizeof text, "sample %d: %.17g against %.17g", i, a[i], b[i]);
      why = text;
      return false;
    }
  }
  return true;
}

// A link of its own handler, attached to its own frame count of 256.
struct BenchLink {
  BenchLink() : handler(moduleFactory()()), link(handler->CreateLink()) {
    if (handler == nullptr || link == nullptr) std::exit(2);
    link->AttachFrameCount(&frames);
  }
  void switchFilterOn() { handler->RunLinkMenuItem(link, dcFilterItem); }
  std::int32_t frames = blockFrames;
  link_abi::LinkHandler* handler;
  link_abi::AudioLink* link;
};

// A block of samples for a baseline. Processors match loads against earlier
// stores by the low 12 bits of their addresses first, so copying or
// filtering between two blocks runs faster or slower by a tenth depending on
// where the blocks lie within a 4 KiB page. A baseline's block is placed at
// the page offset of the link's block it stands for, so that the ratio
// measures the code and not the placement.
class Block {
 public:
  Block() : storage(blockSamples + 2 * pageDoubles), samples(pageStart()) {}
  Block(const Block&) = delete;
  Block& operator=(const Block&) = delete;
  void placeLike(const double* other) {
    const std::size_t offset = reinterpret_cast<std::uintptr_t>(other) % pageBytes;
    samples = pageStart() + offset / sizeof(double);
  }

 private:
  static constexpr std::size_t pageBytes = 4096;
  static constexpr std::size_t pageDoubles = pageBytes / sizeof(double);
  double* pageStart() {
    const std::uintptr_t address = reinterpret_cast<std::uintptr_t>(storage.data());
    const std::uintptr_t start = (address + pageBytes - 1) / pageBytes * pageBytes;
    return storage.data() + (start - address) / sizeof(double);
  }
  std::vector<double> storage;

 public:
  double* samples;
};

// Process with the filter on and a routine that copies in a fixed block.
class ProcessFiltered : public Scenario {
 public:
  ProcessFiltered() {
    l.link->SetCallback(source.data(), 0, &copyIn);
    l.switchFilterOn();
    block.placeLike(link_abi::fieldsOf(l.link).samples);
  }
  void link() override { l.link->Process(); }
  void baseline() override {
    clearBlock(block.samples);
    touch(block.samples);
    copyBlock(block.samples, source.data());
    filter.run(block.samples);
  }
  bool outputsAgree(std::string& why) override {
    return sameBits(link_abi::fieldsOf(l.link).samples, block.samples, blockSamples, why);
  }

 private:
  std::vector<double> source = noiseBlock(0x9E3779B97F4A7C15ull, 0.25);
  BenchLink l;
  Block block;
  FastFilter filter;
};

// The recurrence alone, in place on a block that the filter keeps bounded,
// against the whole of ProcessFiltered's baseline: what share the bound is.
class BareRecurrence : public Scenario {
 public:
  BareRecurrence() { std::memcpy(bare.samples, source.data(), blockBytes); }
  void link() override {
    recurrence.run(bare.samples);
    touch(bare.samples);
  }
  void baseline() override {
    clearBlock(block.samples);
    touch(block.samples);
    copyBlock(block.samples, source.data());
    filter.run(block.samples);
  }
  bool outputsAgree(std::string&) override { return true; }

 private:
  std::vector<double> source = noiseBlock(0x9E3779B97F4A7C15ull, 0.25);
  Block bare, block;
  FastFilter recurrence, filter;
};

// Two upstream links hand their blocks to L, which sums them, filters and
// copies out for the host.
class Chain : public Scenario {
 public:
  Chain() {
    a.link->SetCallback(sourceA.data(), 0, &copyIn);
    b.link->SetCallback(sourceB.data(), 0, &copyIn);
    a.link->RouteOutput(l.link, 0, 0, nullptr);
    b.link->RouteOutput(l.link, 0, 0, nullptr);
    l.link->SetCallback(nullptr, 0, &leaveAsIs);
    l.switchFilterOn();
    blockA.placeLike(link_abi::fieldsOf(a.link).samples);
    blockB.placeLike(link_abi::fieldsOf(b.link).samples);
    sum.placeLike(link_abi::fieldsOf(l.link).samples);
    baseDest.placeLike(dest.samples);
  }
  void link() override {
    a.link->Process();
    l.link->MixInput(0, 0, 0);
    b.link->Process();
    l.link->MixInput(0, 0, 0);
    l.link->Process();
    l.link->RouteOutput(nullptr, 0, 0, dest.samples);
  }
  void baseline() override {
    clearBlock(blockA.samples);
    touch(blockA.samples);
    copyBlock(blockA.samples, sourceA.data());
    clearBlock(blockB.samples);
    touch(blockB.samples);
    copyBlock(blockB.samples, sourceB.data());
    touch(blockA.samples);
    touch(blockB.samples);
    firstSumInto(sum.samples, blockA.samples);
    sumInto(sum.samples, blockB.samples);
    filter.run(sum.samples);
    copyBlock(baseDest.samples, sum.samples);
    touch(baseDest.samples);
  }
  bool outputsAgree(std::string& why) override {
    return sameBits(dest.samples, baseDest.samples, blockSamples, why);
  }

 private:
  std::vector<double> sourceA = noiseBlock(0x243F6A8885A308D3ull, 0.25);
  std::vector<double> sourceB = noiseBlock(0x13198A2E03707344ull, -0.1);
  BenchLink a, b, l;
  Block dest, blockA, blockB, sum, baseDest;
  FastFilter filter;
};

// Silence through a filtered link whose state has decayed from a signal
// through the range of the smallest doubles, against one whose state has
// always been exactly zero.
class SilenceAfterDecay : public Scenario {
 public:
  SilenceAfterDecay() {
    decayed.link->SetCallback(signal.data(), 0, &copyIn);
    decayed.switchFilterOn();
    decayed.link->Process();
    decayed.link->SetCallback(silence.data(), 0, &copyIn);
    // 0.5 × 0.9912^n falls below the smallest normal double after some
    // 80,000 frames; run well past it.
    for (int block = 0; block < 400; ++block) {
      decayed.link->Process();
      if (link_abi::fieldsOf(decayed.link).samples[510] != 0.0)
        tiniest = link_abi::fieldsOf(decayed.link).samples[510];
    }
    zero.link->SetCallback(silence.data(), 0, &copyIn);
    zero.switchFilterOn();
    zero.link->Process();
  }
  void link() override { decayed.link->Process(); }
  void baseline() override { zero.link->Process(); }
  bool outputsAgree(std::string& why) override {
    if (tiniest > 1e-300) {
      why = "the decay never came near the smallest doubles";
      return false;
    }
    return sameBits(link_abi::fieldsOf(decayed.link).samples,
                    link_abi::fieldsOf(zero.link).samples, blockSamples, why);
  }

 private:
  std::vector<double> signal = std::vector<double>(blockSamples, 0.5);
  std::vector<double> silence = std::vector<double>(blockSamples, 0.0);
  BenchLink decayed, zero;
  double tiniest = 1.0;
};

// Silence through a filtered link whose state is set, before every block,
// to `state` on both channels, against a link whose state is exactly zero:
// with a state of 1e-300 every output is a tiny normal double; with
// 3 × DBL_MIN the outputs cross into the subnormal range about half-way
// through the block and are flushed to zero there, which a decay does once.
template <int tinyKind>
class SilenceFromState : public Scenario {
 public:
  static double state() { return tinyKind == 0 ? 1e-300 : 3.0 * DBL_MIN; }
  SilenceFromState() {
    for (BenchLink* l : {&decaying, &zero}) {
      l->link->SetCallback(silence.data(), 0, &copyIn);
      l->switchFilterOn();
      l->link->Process();
    }
  }
  void link() override { run(decaying, state()); }
  void baseline() override { run(zero, 0.0); }
  bool outputsAgree(std::string& why) override {
    run(decaying, state());
    const double* samples = link_abi::fieldsOf(decaying.link).samples;
    const bool crosses = samples[511] == 0.0;
    if (samples[0] != state() * coefficient || crosses != (tinyKind == 1)) {
      why = "the decay does not lie where the scenario says";
      return false;
    }
    for (int i = 0; i < blockSamples; ++i) {
      if (samples[i] != 0.0 && samples[i] < DBL_MIN) {
        why = "a subnormal output";
        return false;
      }
    }
    return true;
  }

 private:
  static void run(BenchLink& l, double state) {
    link_abi::AudioLinkFields& fields = link_abi::fieldsOf(l.link);
    fields.filterIn[0] = fields.filterIn[1] = 0.0;
    fields.filterOut[0] = fields.filterOut[1] = state;
    l.link->Process();
  }
  std::vector<double> silence = std::vector<double>(blockSamples, 0.0);
  BenchLink decaying, zero;
};

// A block start with nothing else: Process without a routine clears the
// whole block and reads the frame count.
class Clear : public Scenario {
 public:
  Clear() { block.placeLike(link_abi::fieldsOf(l.link).samples); }
  void link() override { l.link->Process(); }
  void baseline() override {
    clearBlock(block.samples);
    touch(block.samples);
  }
  bool outputsAgree(std::string& why) override {
    return sameBits(link_abi::fieldsOf(l.link).samples, block.samples, blockSamples, why);
  }

 private:
  BenchLink l;
  Block block;
};

// MixInput into an open block, against copying the same 4 KiB.
class Mix : public Scenario {
 public:
  Mix() {
    upstream.link->SetCallback(source.data(), 0, &copyIn);
    upstream.link->RouteOutput(l.link, 0, 0, nullptr);
    upstream.link->Process();
    block.placeLike(link_abi::fieldsOf(l.link).samples);
  }
  void link() override { l.link->MixInput(0, 0, 0); }
  void baseline() override {
    copyBlock(block.samples, link_abi::fieldsOf(upstream.link).samples);
    touch(block.samples);
  }
  bool outputsAgree(std::string&) override { return true; }

 private:
  std::vector<double> source = noiseBlock(0x452821E638D01377ull, 0.0);
  BenchLink upstream, l;
  Block block;
};

// RouteOutput with a null target, against copying the same 4 KiB.
class CopyOut : public Scenario {
 public:
  CopyOut() { block.placeLike(dest.samples); }
  void link() override { l.link->RouteOutput(nullptr, 0, 0, dest.samples); }
  void baseline() override {
    copyBlock(block.samples, link_abi::fieldsOf(l.link).samples);
    touch(block.samples);
  }
  bool outputsAgree(std::string& why) override {
    return sameBits(dest.samples, block.samples, blockSamples, why);
  }

 private:
  BenchLink l;
  Block dest, block;
};

template <typename T>
std::unique_ptr<Scenario> make() {
  return std::make_unique<T>();
}

}  // namespace

bool fastFilterMatchesReference(std::string& why) {
  std::vector<double> fast = noiseBlock(0x9E3779B97F4A7C15ull, 0.25), plain = fast;
  FastFilter filter;
  ReferenceFilter reference;
  for (int block = 0; block < 64; ++block) {
    filter.run(fast.data());
    reference.run(plain, blockFrames);
    if (!sameBits(fast.data(), plain.data(), blockSamples, why)) return false;
  }
  return true;
}

const std::vector<ScenarioInfo>& scenarios() {
  static const std::vector<ScenarioInfo> all = {
      {"process_filtered", "Process, filter on", "floor: clear, copy-in, fast filter",
       1.05, &make<ProcessFiltered>},
      {"chain", "2 x (Process, MixInput), Process, RouteOutput",
       "floor: clears, copy-ins, sums (first fused with its clear), fast filter, "
       "copy-out",
       1.05, &make<Chain>},
      {"silence_after_decay", "decayed link", "link with zero state", 1.02,
       &make<SilenceAfterDecay>},
      {"silence_near_subnormal", "state 1e-300, tiny outputs", "link with zero state",
       1.02, &make<SilenceFromState<0>>},
      {"silence_through_subnormal_range", "decay crossing DBL_MIN",
       "link with zero state", 0.0, &make<SilenceFromState<1>>},
      {"bare_recurrence", "recurrence alone", "clear, copy-in, fast filter", 0.0,
       &make<BareRecurrence>},
      {"clear", "Process, no routine", "clear 4 KiB", 0.0, &make<Clear>},
      {"mix", "MixInput", "copy 4 KiB", 0.0, &make<Mix>},
      {"copy_out", "RouteOutput, null target", "copy 4 KiB", 0.0, &make<CopyOut>},
  };
  return all;
}

}  // namespace bench
