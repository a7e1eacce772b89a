/*
 * Plays a byte string as a sequence of host calls on two handlers and up to six links, and keeps a
 * plain model of every link beside the real one. Each step draws its operation and arguments from
 * the bytes, applies them to model and module, then compares the links it touched; every sixteenth
 * step and the end compare all links. Routines called back during Process write patterns that the
 * model can repeat exactly. The first failure is kept and ends the run. Setting up comes before
 * the first step, since steps need at least one link, and tearing down follows failures too.
 */
#include "fuzz/operation_player.h"

#include <algorithm>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "host/host_services.h"
#include "plugin/link_handler.h"
#ifndef _WIN32
#include "platform/user32.h"
#endif

namespace {

constexpr int blockSamples = AudioLink::blockSamples;
constexpr int tableEntries = AudioLink::tableEntries;
// Sizes the model array, so createLink keeps no link beyond this many.
constexpr int maxLinks = 6;
constexpr int routineSlots = 3;
constexpr int frameVariables = 2;
constexpr double coefficient = 0.9912;
constexpr char sentinel = '\x5A';
// Fills a destination before a call, so that a sample the call should have left alone shows when
// it changes.
constexpr double sentinelSample = -1234.5;

// The input, read a byte at a time; past its end every byte reads as 0.
class Reader {
 public:
  // Borrows the bytes, which must outlive the reader.
  Reader(const std::uint8_t* data, std::size_t size) : data(data), size(size) {}
  bool atEnd() const { return position >= size; }
  // The position stops at the end, so an operation cut short by the end of the input still
  // completes, with zeros for its missing arguments.
  std::uint8_t byte() { return position < size ? data[position++] : 0; }
  // The first byte is the most significant: 00 00 01 02 gives 258. Shifting an unsigned value
  // avoids overflow in a signed one.
  std::int32_t int32() {
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i) value = value << 8 | byte();
    return static_cast<std::int32_t>(value);
  }
  // Takes one byte and wraps it to the table's length: byte 13 on an 11-entry table picks entry 2.
  template <typename T, std::size_t N>
  const T& pick(const T (&table)[N]) {
    return table[byte() % N];
  }

 private:
  const std::uint8_t* data;
  std::size_t size;
  std::size_t position = 0;
};

// Counts on both sides of 0 and 256 and the extremes of the type, to meet the clamp from below and
// above. The operation that sets a frame count uses the length 11 directly, so the two must change
// together.
const std::int32_t frameCounts[] = {-1,      0,       1,   255, 256, 257,
                                    INT_MAX, INT_MIN, 128, 17,  2};
// Only 0 and 1 name items; the others must have no effect.
const std::int32_t menuIndices[] = {0, 1, 2, -1, INT_MAX, INT_MIN};
// INT_MAX is here to make handler item 0 wrap its counter to INT_MIN.
const std::int32_t counterStarts[] = {0, 5, INT_MAX, -1, INT_MIN, 41};
// Zero and negative entries leave the filter nothing to do, 512 leaves one frame to a block, and
// larger ones leave no whole frame at all.
const std::int32_t channelTampers[] = {1000000, -5, 0,   1,       3,
                                       10,      11, 512, INT_MAX, INT_MIN};
// Includes both signs of infinity and zero, a NaN, two subnormals (4.9e-324 and -1e-310) and the
// smallest and largest normal values, where the filter's clean-up rules apply.
const double unusualValues[] = {0.0,       0.5,      -0.25,   NAN,     INFINITY,
                                -INFINITY, 4.9e-324, -1e-310, DBL_MIN, DBL_MAX,
                                -DBL_MAX,  1e308,    1e-300,  -0.0,    1.0};
// Patterns 15 to 19 pick these in order. Noise scaled by 1e-308 is subnormal, and differences of
// noise scaled by DBL_MAX can overflow to infinity.
const double noiseScales[] = {1.0, 1e-300, 1e300, 1e-308, DBL_MAX};

// An xorshift generator. A state of zero would stay zero for good, so the caller must start it
// from another value.
std::uint64_t nextNoise(std::uint64_t& state) {
  state ^= state << 13;
  state ^= state >> 7;
  state ^= state << 17;
  return state;
}

// What a host routine does to the block it is handed.
enum class RoutineKind : std::uint8_t {
  leaveAsIs,
  writeFrames,       // frames × channels samples, as the descriptor says
  writeWholeBlock,   // all 512
  tamperChannels,    // then rewrite channel entry 0
  tamperDescriptor,  // then rewrite the descriptor's fields
  dropBuffer,        // then null buffer entry 0
  // Rewrites the channel entry and the descriptor, and nulls the buffer entry.
  tamperEverything,
  // Not a routine but the modulus that turns an input byte into one of the kinds above.
  count
};

// What one slot's routine does when called. The real routine and the model both read the same
// object, so they cannot disagree about its settings.
struct RoutineConfig {
  RoutineKind kind = RoutineKind::leaveAsIs;
  std::uint8_t pattern = 0;  // < 15: one unusual value; else noise
  std::uint64_t seed = 1;
  // Used only by the two kinds that rewrite the channel entry.
  std::int32_t channelTamper = 0;
  std::int32_t unusualAt = -1;  // one unusual value inside the noise, or none
};

// The samples a routine writes: the same sequence on every call.
void fillPattern(const RoutineConfig& config, double* samples, std::int32_t count) {
  const std::size_t unusualCount = sizeof unusualValues / sizeof unusualValues[0];
  // Patterns below 15 fill the whole range with one value, and need neither seed nor scale.
  if (config.pattern < unusualCount) {
    for (std::int32_t i = 0; i < count; ++i) samples[i] = unusualValues[config.pattern];
    return;
  }
  // The lowest bit is set to keep the generator's state from being zero.
  std::uint64_t state = config.seed | 1;
  const double scale = noiseScales[config.pattern % 5];
  // The shift keeps 53 bits, as many as a double holds exactly. Dividing by 2^53 gives a value
  // from 0 up to but not including 1, which is then stretched to -1 up to 1 and scaled: kept bits
  // of 2^52 give 0.5 and so a sample of 0.
  for (std::int32_t i = 0; i < count; ++i)
    samples[i] =
        (double(nextNoise(state) >> 11) / double(1ull << 53) * 2.0 - 1.0) * scale;
  // Pattern 18, for example, takes entry 18 % 15 = 3 and plants a NaN in its noise. A position
  // beyond a short block is skipped.
  if (config.unusualAt >= 0 && config.unusualAt < count)
    samples[config.unusualAt] = unusualValues[config.pattern % unusualCount];
}

// What the model makes of a host's frame variable: INT_MIN gives 0 and INT_MAX gives the maximum.
std::int32_t clampFrames(std::int32_t count) {
  return count < 0 ? 0 : count > AudioLink::maxFrames ? AudioLink::maxFrames : count;
}

std::int32_t blockSampleCount(std::int32_t frames, std::int32_t channels) {
  // The product needs 64 bits, since a routine may have set the channel entry to INT_MAX. 17
  // frames of 3 channels give 51, 128 frames of 1000000 give the whole block, and a negative
  // channel count gives 0.
  const std::int64_t count = std::int64_t{frames} * channels;
  return count <= 0 ? 0 : count > blockSamples ? blockSamples : std::int32_t(count);
}

// Zero is excluded by the first test, and a NaN fails the second.
bool isSubnormal(double value) { return value != 0.0 && std::fabs(value) < DBL_MIN; }

// Equal bits, but any NaN equals any NaN: which NaN an operation on two NaNs
// yields depends on the order the compiler gives its operands.
bool sameSample(double a, double b) {
  // Only a NaN differs from itself.
  if (a != a || b != b) return a != a && b != b;
  // Comparing bits rather than values tells 0.0 from -0.0.
  std::uint64_t bitsA, bitsB;
  std::memcpy(&bitsA, &a, sizeof a);
  std::memcpy(&bitsB, &b, sizeof b);
  return bitsA == bitsB;
}

// The link as its operations describe it, written plainly.
struct ModelLink {
  // Index of the link that receives this one's output, or -1 for none.
  int next = -1;
  // Index into the player's frame variables, or -1 while none is attached.
  int frameVariable = -1;
  int routine = -1;  // slot, or -1 for no callback
  // A done block keeps its samples until the next mix or process begins a new one.
  bool muted = false, filterOn = false, blockDone = false;
  // The channel count is 2 unless a routine rewrote it; the rewritten count lasts until a new
  // block begins or a frame variable is attached.
  std::int32_t channels = 2, frames = 0;
  // Tells which of the two possible sources the link was handed last.
  enum class InputKind { none, link, hostBuffer } inputKind = InputKind::none;
  int inputLink = -1;
  double samples[blockSamples] = {};
  // The previous input and output of each channel, carried from block to block while the filter
  // stays on.
  double filterIn[tableEntries] = {}, filterOut[tableEntries] = {};
};

// The filter's recurrence, one sample at a time, with the link's rules for
// what it never leaves behind.
void modelFilter(ModelLink& m) {
  // The stride is the channel entry as the routine left it, so it can be anything, zero and
  // negative values included.
  const std::int32_t stride = m.channels;
  if (stride <= 0 || m.frames <= 0) return;
  // Only this many channels have a state; samples of further channels in a frame stay unfiltered.
  const std::int32_t channels = stride < tableEntries ? stride : tableEntries;
  // Keeps every index inside the block. A stride of 3 allows 170 frames, whose last index is 169 *
  // 3 + 2 = 509; a stride of 1000000 allows none.
  const std::int32_t framesInBlock = blockSamples / stride;
  const std::int32_t frames = m.frames < framesInBlock ? m.frames : framesInBlock;
  for (std::int32_t frame = 0; frame < frames; ++frame) {
    for (std::int32_t channel = 0; channel < channels; ++channel) {
      double& sample = m.samples[frame * stride + channel];
      const double x = sample;
      // Starting from a zero state, inputs 1.0 and 1.0 give 1.0 and then 0.9912. The results are
      // compared bit by bit, so regrouping the terms could change the last digit and fail the
      // comparison.
      double y = (x - m.filterIn[channel]) + m.filterOut[channel] * coefficient;
      // Neither this line nor the next catches a NaN, which passes on through the rest of the
      // block and is removed from the state only after it.
      if (std::fabs(y) < DBL_MIN) y = 0.0;
      if (std::isinf(y)) y = y > 0 ? DBL_MAX : -DBL_MAX;
      m.filterIn[channel] = x;
      m.filterOut[channel] = y;
      sample = y;
    }
  }
  // This runs once per block, even when no whole frame fitted. A non-finite value on either side
  // resets both, so that a NaN or infinity in one block does not spoil the next. Inputs are stored
  // as they came, so this is also where their subnormals become zero.
  for (std::int32_t channel = 0; channel < channels; ++channel) {
    double& in = m.filterIn[channel];
    double& out = m.filterOut[channel];
    if (!std::isfinite(in) || !std::isfinite(out)) in = out = 0.0;
    if (std::fabs(in) < DBL_MIN) in = 0.0;
    if (std::fabs(out) < DBL_MIN) out = 0.0;
  }
}

class Player;

// The context handed to SetCallback. Links keep its address, so a slot must stay where it is while
// a link may still call its routine.
struct RoutineSlot {
  Player* player = nullptr;
  RoutineConfig config;
};

// Hands out ids base+1, base+2, base+3 for the three registrations of one
// Initialize, and releases the bitmaps it is handed, as a host does.
class PlayerHostServices : public ReservedHostServices {
 public:
  std::int32_t RegisterStatus(HBITMAP bitmap, const char* text) override {
    if (bitmap == nullptr) bitmapsMissing = true;
    if (bitmap != nullptr) DeleteObject(bitmap);
    texts.push_back(text != nullptr ? text : "");
    // The text was added just before, so the first id is base + 1.
    return base + std::int32_t(texts.size());
  }
  // Set before Initialize is called, since ids are handed out during that call.
  std::int32_t base = 0;
  std::vector<std::string> texts;
  bool bitmapsMissing = false;
};

// The order is the order of the ids: text i belongs to statusIds[i].
const char* const statusTexts[] = {
    "Information: Machine is muted. Unmute for sound.",
    "Warning: Machine has DC offset.",
    "Information: Machine is DC filter corrected. UnDC to remove filter.",
};

// An entry's position is part of the input format: a byte plays entry (byte + 24) % 41, so byte 0
// gives linkQueryA, byte 2 linkProcess and byte 17 handlerInitialize. Inserting or moving an entry
// changes what existing inputs play, and their digests with it.
enum Operation : std::uint8_t {
  // The handler's table, in slot order.
  handlerInitialize,
  handlerQueryA,
  handlerGetTypeName,
  handlerGetInputBitmap,
  handlerGetOutputBitmap,
  handlerGetLinkColour,
  handlerCreateLink,
  handlerNotifyA,
  handlerNotifyB,
  handlerQueryB,
  handlerFillA,
  handlerNotifyC,
  handlerNotifyD,
  handlerNotifyE,
  handlerGetHandlerMenuCount,
  handlerGetHandlerMenuText,
  handlerRunHandlerMenuItem,
  handlerGetLinkMenuCount,
  handlerGetLinkMenuText,
  handlerRunLinkMenuItem,
  handlerTestA,
  handlerTestB,
  handlerTestC,
  handlerGetVersionText,
  // The link's table, in slot order.
  linkQueryA,
  linkMixInput,
  linkProcess,
  linkForwardOutput,
  linkNotifyA,
  linkTestA,
  linkTestB,
  linkTestC,
  linkNotifyB,
  linkNotifyC,
  linkAttachFrameCount,
  linkRouteOutput,
  linkGetStatus,
  linkSetCallback,
  // What the host does between calls.
  hostSetFrameCount,
  hostConfigureRoutine,
  hostHandInOwnBuffer,
  // The number of operations, used as the modulus; it is not an operation.
  operationCount
};

// Plays one input. Slots point back to the player and links point into its slots, frame variables
// and host buffer, so it must not move while its links are in use.
class Player {
 public:
  Player(LinkHandlerFactory factory, const PlayOptions& options)
      : factory(factory), options(options) {}

  PlayResult play(Reader& reader) {
#ifndef _WIN32
    // The hook is given this player, so it has to be removed before the player goes away.
    if (options.runMessageBoxItems) SetMessageBoxHook(&Player::captureMessage, this);
#endif
    setUp();
    while (result.ok && !reader.atEnd()) {
      // Forgets the previous step's links; an operation without a link then checks none.
      touched[0] = touched[1] = -1;
      step(reader);
      // The links an operation works on at every step, all of them now and
      // then: a stray write into another link shows up within a few steps.
      for (int index : touched)
        if (index >= 0 && result.ok) checkLink(index);
      // The count starts at 0, so this holds at the 16th step, the 32nd and so on.
      if (result.steps % 16 == 15 && result.ok) checkLinks();
      ++result.steps;
    }
    if (result.ok) checkLinks();
#ifndef _WIN32
    if (options.runMessageBoxItems) SetMessageBoxHook(nullptr, nullptr);
#endif
    // Runs before the result is returned, so a check that fails while the statuses are registered
    // again still fails the input.
    tearDown();
    return result;
  }

  // The routine of every slot: checks what the link hands over, then writes
  // the block and rewrites what its configuration says.
  static void HOST_MEMBER_CALL routine(void* context, BlockDescriptor* block) {
    // The callback is a plain function pointer, so the player is reached through the slot given as
    // context.
    auto* slot = static_cast<RoutineSlot*>(context);
    slot->player->runRoutine(*slot, block);
  }

 private:
  void fail(const std::string& what) {
    // Keeps the first failure, since later ones may only follow from it.
    if (!result.ok) return;
    result.ok = false;
    char where[48];
    std::snprintf(where, sizeof where, "step %zu: ", result.steps);
    result.failure = where + what;
  }
  // Records a failure but does not leave the caller. Code that needs the condition to hold must
  // test it again.
  void expect(bool holds, const char* what) {
    if (!holds) fail(what);
  }

  void mix(const void* bytes, std::size_t count) {
    // Nothing is hashed unless a digest was asked for, which spares plain fuzzing the work.
    if (!options.digest) return;
    const auto* p = static_cast<const std::uint8_t*>(bytes);
    for (std::size_t i = 0; i < count; ++i) {
      result.digest ^= p[i];
      result.digest *= 0x100000001B3ull;
    }
  }
  // Widened to eight bytes, so each integer takes the same room in the digest whatever its own
  // type.
  void mixInt(std::int64_t value) { mix(&value, sizeof value); }
  void mixSamples(const double* samples, int count) {
    if (!options.digest) return;
    for (int i = 0; i < count; ++i) {
      // Builds may yield different NaN bits for the same operation, so one NaN stands for all of
      // them in the digest.
      const double canonical = std::isnan(samples[i]) ? NAN : samples[i];
      mix(&canonical, sizeof canonical);
    }
  }

  void setUp() {
    links.reserve(maxLinks);
    result = PlayResult{};
    result.digest = 0xCBF29CE484222325ull;
    // Both handlers are requested even if the first is null; tearing down skips a null one.
    for (LinkHandler*& handler : handlers) {
      handler = factory();
      if (handler == nullptr) fail("CreateZelmLinkHandler gave null");
    }
    if (!result.ok) return;
    // The status ids are module-wide. They are registered once per process
    // and put back after any input that registers them anew, so that every
    // input starts from the same ids (and the bitmaps are not decoded anew
    // for each input).
    static bool registered = false;
    if (!registered) initialize(0, 0);
    registered = true;
    // Initialize was skipped for all but the first input of the process, so the model's ids are
    // set by hand to what base 0 gives.
    for (int i = 0; i < 3; ++i) statusIds[i] = i + 1;
    // Links 0 and 2 come from the first handler and link 1 from the second.
    for (int i = 0; i < 3; ++i) createLink(i % 2);
    for (int i = 0; i < routineSlots; ++i) slots[i].player = this;
    frameVariablesOfHost[0] = 256;
    frameVariablesOfHost[1] = 128;
    // Allocated at exactly the block's size and filled with a ramp from 0 to 0.511, so that each
    // position has its own value.
    hostBuffer.reset(new double[blockSamples]);
    for (int i = 0; i < blockSamples; ++i) hostBuffer[i] = 0.001 * i;
  }

  void tearDown() {
    // Puts ids 1, 2 and 3 back into the module for the next input. It needs a live handler, so it
    // comes before the release.
    if (registeredAnew && handlers[0] != nullptr) initialize(0, 0);
    // Without this option the objects are left alone, because their memory may belong to another
    // heap.
    if (!options.releaseObjects) return;
    // Neither table has a destructor: the objects go back to the allocator
    // as the module's operator new got them.
    for (AudioLink* link : links) ::operator delete(static_cast<void*>(link));
    for (LinkHandler* handler : handlers)
      if (handler != nullptr) ::operator delete(static_cast<void*>(handler));
    links.clear();
  }

  LinkHandler* handler(Reader& reader) { return handlers[reader.byte() % 2]; }
  // The link an operation works on; it and its next are checked after it.
  int linkIndex(Reader& reader) {
    // No link is removed before the end, so the three made at the start keep this modulus above
    // zero.
    const int index = int(reader.byte() % links.size());
    touched[0] = index;
    // This is the next link as it stood before the operation, or -1, which the check skips.
    touched[1] = models[index].next;
    return index;
  }

  // Registers the statuses through a recording host, then checks what it received. With base 6 the
  // model expects ids 7, 8 and 9 from then on.
  void initialize(int handlerIndex, std::int32_t base) {
    PlayerHostServices host;
    host.base = base;
    handlers[handlerIndex]->Initialize(&host);
    expect(host.texts.size() == 3, "Initialize registers three statuses");
    for (std::size_t i = 0; i < host.texts.size() && i < 3; ++i)
      expect(host.texts[i] == statusTexts[i], "a status text differs");
    expect(!host.bitmapsMissing, "a status bitmap did not load");
    for (int i = 0; i < 3; ++i) statusIds[i] = base + i + 1;
  }

  void createLink(int handlerIndex) {
    AudioLink* link = handlers[handlerIndex]->CreateLink();
    if (link == nullptr) return fail("CreateLink gave null");
    // CreateLink is called even when the model array is full, so the call itself is still
    // exercised; the surplus link is then dropped.
    if (int(links.size()) >= maxLinks) {
      if (options.releaseObjects) ::operator delete(static_cast<void*>(link));
      return;
    }
    links.push_back(link);
    models[links.size() - 1] = ModelLink{};
    // A new link must already match a default model.
    checkLink(int(links.size()) - 1);
  }

  // The host's frame variable is read here, so a change to it reaches an attached link only when
  // its next block begins.
  void beginBlock(ModelLink& m) {
    std::memset(m.samples, 0, sizeof m.samples);
    m.channels = 2;
    m.frames =
        m.frameVariable < 0 ? 0 : clampFrames(frameVariablesOfHost[m.frameVariable]);
    m.blockDone = false;
  }

  // For a link this gives the model's samples rather than the real ones, so a mistake in the
  // module cannot leak into what is expected.
  const double* modelInput(const ModelLink& m) {
    switch (m.inputKind) {
      case ModelLink::InputKind::link:
        return models[m.inputLink].samples;
      case ModelLink::InputKind::hostBuffer:
        return hostBuffer.get();
      default:
        return nullptr;
    }
  }

  // Replaces whatever the receiver was handed before. Only the pointer passes; the samples are
  // read when the receiver mixes.
  void handTo(int from, int to) {
    models[to].inputKind = ModelLink::InputKind::link;
    models[to].inputLink = from;
  }

  void mixInput(int index) {
    ModelLink& m = models[index];
    // Input that arrives after Process belongs to a new block, so the old samples must be cleared
    // before anything is added.
    if (m.blockDone) beginBlock(m);
    const double* in = modelInput(m);
    // A muted link skips its input but has still begun the new block.
    if (!m.muted && in != nullptr) {
      const std::int32_t count = blockSampleCount(m.frames, m.channels);
      for (std::int32_t i = 0; i < count; ++i) m.samples[i] = in[i] + m.samples[i];
    }
    links[index]->MixInput(0, 0, 0);
    // The digest takes what the module produced, while checkLink compares it with the model after
    // the step.
    mixSamples(links[index]->samples, blockSamples);
  }

  // Works out the expected block first, then calls the module, then checks the filter's state. The
  // real routine needs the model's frame count during the call, so the order matters.
  void process(int index) {
    ModelLink& m = models[index];
    if (m.blockDone) beginBlock(m);
    m.blockDone = true;
    bool finiteBeforeTreatment = true;
    // Muting and filtering belong to the routine's path; without a routine the block stays as it
    // was mixed.
    if (m.routine >= 0) {
      const RoutineConfig& config = slots[m.routine].config;
      applyRoutine(config, m);
      // Noted before muting and filtering, to know below whether the filter was given a finite
      // block.
      for (double sample : m.samples) finiteBeforeTreatment &= std::isfinite(sample);
      // Muting comes before the filter, so a muted link with its filter on filters zeros and its
      // state goes on decaying.
      if (m.muted) std::memset(m.samples, 0, sizeof m.samples);
      if (m.filterOn) modelFilter(m);
    }
    if (m.next >= 0) handTo(index, m.next);

    // Tells the routine which link is being processed; outside this call it is -1, which makes a
    // stray call fail.
    processing = index;
    routineCalls = 0;
    links[index]->Process();
    processing = -1;
    expect(routineCalls == (m.routine >= 0 ? 1 : 0), "Process calls the routine once");
    mixSamples(links[index]->samples, blockSamples);
    // The checks below concern the filter, which runs only with a routine and its switch on.
    if (m.routine < 0 || !m.filterOn) return;

    AudioLink& link = *links[index];
    if (finiteBeforeTreatment)
      for (double sample : link.samples)
        expect(std::isfinite(sample), "a finite block came out with a non-finite sample");
    // Covers the whole table, so a write to the state of an unused channel is noticed too.
    for (int channel = 0; channel < tableEntries; ++channel) {
      const double in = link.filterIn[channel], out = link.filterOut[channel];
      expect(std::isfinite(in) && std::isfinite(out),
             "the filter left a non-finite state");
      expect(!isSubnormal(in) && !isSubnormal(out), "the filter left a subnormal state");
      expect(sameSample(in, m.filterIn[channel]) && sameSample(out, m.filterOut[channel]),
             "the filter state differs from the recurrence");
    }
  }

  // The model's side of a routine: what the real one writes and rewrites.
  void applyRoutine(const RoutineConfig& config, ModelLink& m) {
    switch (config.kind) {
      case RoutineKind::leaveAsIs:
        break;
      case RoutineKind::writeWholeBlock:
        fillPattern(config, m.samples, blockSamples);
        break;
      default:
        // The model always counts two channels here, because the routine writes before it rewrites
        // the channel entry.
        fillPattern(config, m.samples, m.frames * 2);
        break;
    }
    // The other rewrites have no counterpart in the model: the link must keep its own frame count
    // and samples whatever happens to the descriptor.
    if (config.kind == RoutineKind::tamperChannels ||
        config.kind == RoutineKind::tamperEverything)
      m.channels = config.channelTamper;
  }

  void runRoutine(RoutineSlot& slot, BlockDescriptor* block) {
    ++routineCalls;
    if (processing < 0) return fail("a routine ran outside Process");
    AudioLink& link = *links[processing];
    // Processing has already run the model's routine, so its channel entry may be rewritten by
    // now; the check below therefore expects a plain 2.
    const ModelLink& m = models[processing];
    // What the link promises to hand over, whatever an earlier routine did.
    expect(block == &link.descriptor, "the routine is handed the link's descriptor");
    expect(block->buffers == link.bufferPointers && block->bufferCount == 1 &&
               block->channelCounts == link.channelCounts,
           "the descriptor names the link's tables and one buffer");
    expect(link.bufferPointers[0] == link.samples, "buffer 0 is the link's samples");
    expect(link.channelCounts[0] == 2, "the routine is handed 2 channels");
    expect(block->frames == m.frames, "the routine is handed the block's frame count");
    // After a failed check the pointers may not be what they should, so nothing is written through
    // them.
    if (!result.ok) return;

    const RoutineConfig& config = slot.config;
    double* samples = block->buffers[0];
    switch (config.kind) {
      case RoutineKind::leaveAsIs:
        break;
      case RoutineKind::writeWholeBlock:
        fillPattern(config, samples, blockSamples);
        break;
      default:
        fillPattern(config, samples, block->frames * block->channelCounts[0]);
        break;
    }
    // Rewriting comes after the samples are written, since it may null the pointers that lead to
    // them.
    switch (config.kind) {
      case RoutineKind::tamperChannels:
        block->channelCounts[0] = config.channelTamper;
        break;
      case RoutineKind::tamperDescriptor:
        block->frames = INT_MAX;
        block->buffers = nullptr;
        block->channelCounts = nullptr;
        block->bufferCount = -1;
        break;
      case RoutineKind::dropBuffer:
        block->buffers[0] = nullptr;
        break;
      case RoutineKind::tamperEverything:
        // Both table entries are changed before the pointer to the buffer table is nulled, as they
        // are reached through the descriptor.
        block->channelCounts[0] = config.channelTamper;
        block->buffers[0] = nullptr;
        block->frames = INT_MAX;
        block->buffers = nullptr;
        block->bufferCount = INT_MIN;
        break;
      default:
        break;
    }
  }

  void routeOutput(int index, Reader& reader) {
    // Two choices beyond the links mean no target: with three links, bytes 3 and 4 of every five
    // copy to the destination instead.
    const int choice = reader.byte() % (links.size() + 2);
    const std::int32_t second = reader.int32(), third = reader.int32();
    ModelLink& m = models[index];
    // With a target, the call sets the next link and must leave the destination alone.
    if (choice < int(links.size())) {
      double untouched[blockSamples];
      std::fill(untouched, untouched + blockSamples, sentinelSample);
      links[index]->RouteOutput(links[choice], second, third, untouched);
      for (double sample : untouched)
        expect(sample == sentinelSample, "RouteOutput with a target wrote to dest");
      m.next = choice;
      mixInt(choice);
      return;
    }
    // A destination of exactly 512 doubles on the heap: a write past it is
    // the sanitizer's to see, a write past the block's samples is ours.
    std::fill(dest.get(), dest.get() + blockSamples, sentinelSample);
    links[index]->RouteOutput(nullptr, second, third, dest.get());
    // The channel count may be a rewritten one: 17 frames of 3 channels must copy 51 samples, and
    // a negative count none.
    const std::int32_t count = blockSampleCount(m.frames, m.channels);
    for (std::int32_t i = 0; i < blockSamples; ++i) {
      if (i < count) {
        expect(sameSample(dest[i], m.samples[i]), "RouteOutput copied other samples");
      } else {
        expect(dest[i] == sentinelSample, "RouteOutput wrote past the block");
      }
    }
    mixInt(count);
    mixSamples(dest.get(), count);
  }

  void getStatus(int index, Reader& reader) {
    // The number of ids the list already holds, which the call must keep and add to.
    const std::int32_t start = reader.byte() % 3;
    // Room for exactly three more ids, at the end of a heap block.
    std::int32_t* items = statusItems.get() + (2 - start);
    for (std::int32_t i = 0; i < start + 3; ++i) items[i] = -77;
    // With one id present, both switches on and ids 1, 2 and 3, the entries must end as -77, 1, 3,
    // -77 and the count as 3.
    StatusList list{start, items};
    StatusList* returned = links[index]->GetStatus(&list);
    expect(returned == &list, "GetStatus returns the list it was given");
    const ModelLink& m = models[index];
    std::int32_t expected[3], added = 0;
    // The order is fixed, mute before filter. The second status is never expected, since no
    // operation sets the DC offset.
    if (m.muted) expected[added++] = statusIds[0];
    if (m.filterOn) expected[added++] = statusIds[2];
    expect(list.count == start + added, "GetStatus counts its ids");
    for (std::int32_t i = 0; i < start + 3; ++i) {
      const std::int32_t want =
          i >= start && i < start + added ? expected[i - start] : -77;
      expect(items[i] == want, "GetStatus wrote other ids or other entries");
    }
    mixInt(list.count);
    for (std::int32_t i = 0; i < added; ++i) mixInt(expected[i]);
  }

  static std::string textIn(const char* buffer) { return std::string(buffer); }

  // A buffer of the 19 bytes the host promises, and some beyond, to see
  // that a text writes exactly its bytes and its NUL.
  struct TextBuffer {
    char bytes[40];
    TextBuffer() { std::memset(bytes, sentinel, sizeof bytes); }
    bool holdsExactly(const char* text) const {
      // The comparison includes the NUL, so an expected text must be at most 39 bytes long.
      const std::size_t length = std::strlen(text);
      if (std::memcmp(bytes, text, length + 1) != 0) return false;
      for (std::size_t i = length + 1; i < sizeof bytes; ++i)
        if (bytes[i] != sentinel) return false;
      return true;
    }
    // For calls that must write nothing, not even a NUL.
    bool untouched() const {
      for (char c : bytes)
        if (c != sentinel) return false;
      return true;
    }
  };

  void linkMenuText(AudioLink* link, const ModelLink& m, std::int32_t index) {
    TextBuffer text;
    handlers[0]->GetLinkMenuText(link, index, text.bytes);
    const char* expected = nullptr;
    if (index == 0) expected = m.muted ? "Unmute Audio" : "Mute Audio";
    if (index == 1) expected = m.filterOn ? "Unapply DC Filter" : "Apply DC Filter";
    if (expected == nullptr) {
      expect(text.untouched(), "a link menu text for no item wrote to dest");
    } else {
      expect(text.holdsExactly(expected), "a link menu text differs");
      // Hashes the expected text, which the check above has compared with the written one.
      mix(expected, std::strlen(expected));
    }
  }

  void runHandlerMenuItem(LinkHandler* handler, Reader& reader) {
    std::int32_t counter = reader.pick(counterStarts);
    const std::int32_t start = counter;
    const std::int32_t index = reader.pick(menuIndices);
    // Leaves only after both values are read, so the following bytes mean the same with and
    // without message boxes.
    if ((index == 0 || index == 1) && !options.runMessageBoxItems) return;
    // Removes earlier messages, so that the checks below see those of this call alone.
    messages.clear();
    handler->RunHandlerMenuItem(&counter, index);
    if (index == 0) {
      // Added as unsigned, because INT_MAX must wrap to INT_MIN and signed overflow is undefined.
      const auto expected = std::int32_t(std::uint32_t(start) + 1u);
      expect(counter == expected, "handler item 0 adds 1 to the counter, wrapping");
      char text[64];
      std::snprintf(text, sizeof text, "Selected: Selected this item %d times",
                    int(expected));
      expect(messages.size() == 1 && messages[0] == text,
             "handler item 0's message differs");
    } else if (index == 1) {
      expect(counter == start, "handler item 1 leaves the counter");
      expect(messages.size() == 1 && messages[0] == "Selected: Selected Signal Analysis",
             "handler item 1's message differs");
    } else {
      expect(counter == start && messages.empty(), "no item: nothing happens");
    }
  }

#ifndef _WIN32
  static void captureMessage(void* user, HWND owner, const char* text,
                             const char* caption, UINT type) {
    auto* player = static_cast<Player*>(user);
    player->expect(owner == nullptr && type == MB_OK,
                   "a message box with an owner or style");
    // Joins caption and text into one string, the form the expected messages have.
    player->messages.push_back(std::string(caption) + ": " + text);
  }
#endif

  void configureRoutine(Reader& reader) {
    // Links sharing this slot change behaviour together, in module and model alike, from their
    // next Process.
    RoutineConfig& config = slots[reader.byte() % routineSlots].config;
    config.kind = RoutineKind(reader.byte() % std::uint8_t(RoutineKind::count));
    // Values 0 to 14 choose one unusual value and 15 to 19 noise.
    config.pattern = reader.byte() % 20;
    // The step through an unsigned type keeps a negative value from filling the upper bits with
    // ones.
    config.seed = std::uint64_t(std::uint32_t(reader.int32())) << 16 | 0x9E37;
    config.channelTamper = reader.pick(channelTampers);
    const std::uint8_t at = reader.byte();
    // Half of the byte values place an unusual sample at every fourth position, 0 to 508; the
    // other half place none.
    config.unusualAt = at < 128 ? at * 4 : -1;
  }

  void step(Reader& reader) {
    // Shifted so that a run of zero bytes, which mutations make often, plays
    // a cheap operation rather than a registration that decodes bitmaps.
    const auto operation = Operation((reader.byte() + linkQueryA) % operationCount);
    // The operation itself enters the digest, so steps without any other output still count.
    mixInt(operation);
    switch (operation) {
      case handlerInitialize: {
        const int which = reader.byte() % 2;
        // Steps of three keep the id ranges apart: byte 2 gives 7 to 9 and byte 3 gives 10 to 12.
        initialize(which, std::int32_t(reader.byte()) * 3);
        // Makes tearDown restore the first ids.
        registeredAnew = true;
        break;
      }
      case handlerQueryA:
        expect(handler(reader)->QueryA() == 0, "handler QueryA gives 0");
        break;
      case handlerGetTypeName: {
        TextBuffer text;
        handler(reader)->GetTypeName(text.bytes);
        expect(text.holdsExactly("audio"),
               "GetTypeName writes \"audio\" and its NUL only");
        break;
      }
      case handlerGetInputBitmap:
      case handlerGetOutputBitmap: {
        LinkHandler* h = handler(reader);
        HBITMAP bitmap = operation == handlerGetInputBitmap ? h->GetInputBitmap()
                                                            : h->GetOutputBitmap();
        expect(bitmap != nullptr, "a port bitmap did not load");
        // The caller owns the bitmap it gets, so it is deleted each time; otherwise a long run
        // would pile them up.
        if (bitmap != nullptr) DeleteObject(bitmap);
        break;
      }
      case handlerGetLinkColour:
        expect(handler(reader)->GetLinkColour() == 0x00800000,
               "the link colour is dark blue");
        break;
      case handlerCreateLink:
        createLink(reader.byte() % 2);
        break;
      case handlerNotifyA:
        handler(reader)->NotifyA();
        break;
      case handlerNotifyB:
        handler(reader)->NotifyB();
        break;
      case handlerQueryB:
        expect(handler(reader)->QueryB() == 8, "handler QueryB gives 8");
        break;
      case handlerFillA: {
        // The cells on both sides show a write next to the argument.
        std::int32_t cell[3] = {-1, -1, -1};
        std::int32_t* returned = handler(reader)->FillA(&cell[1]);
        expect(returned == &cell[1] && cell[0] == -1 && cell[1] == 0 && cell[2] == -1,
               "FillA stores 0 at its argument only and returns it");
        break;
      }
      case handlerNotifyC:
      case handlerNotifyD: {
        LinkHandler* h = handler(reader);
        // Declared one after another, because declarators are evaluated in order while function
        // arguments are not; the bytes must map to the same values on every compiler.
        const std::int32_t a = reader.int32(), b = reader.int32(), c = reader.int32(),
                           d = reader.int32();
        if (operation == handlerNotifyC)
          h->NotifyC(a, b, c, d);
        else
          h->NotifyD(a, b, c, d);
        break;
      }
      case handlerNotifyE: {
        LinkHandler* h = handler(reader);
        const std::int32_t a = reader.int32(), b = reader.int32(), c = reader.int32();
        h->NotifyE(a, b, c);
        break;
      }
      case handlerGetHandlerMenuCount: {
        LinkHandler* h = handler(reader);
        // The pointer is made from input bytes and need not point at anything, so the answer has
        // to come without reading through it.
        expect(h->GetHandlerMenuCount(
                   reinterpret_cast<void*>(std::uintptr_t(reader.int32()))) == 2,
               "the handler menu has 2 items");
        break;
      }
      case handlerGetHandlerMenuText: {
        LinkHandler* h = handler(reader);
        const std::int32_t index = reader.pick(menuIndices);
        TextBuffer text;
        h->GetHandlerMenuText(nullptr, index, text.bytes);
        if (index == 0)
          expect(text.holdsExactly("Set Properties..."), "handler item 0's text differs");
        else if (index == 1)
          expect(text.holdsExactly("Signal Analysis..."),
                 "handler item 1's text differs");
        else
          expect(text.untouched(), "a handler menu text for no item wrote to dest");
        break;
      }
      case handlerRunHandlerMenuItem:
        runHandlerMenuItem(handler(reader), reader);
        break;
      case handlerGetLinkMenuCount: {
        LinkHandler* h = handler(reader);
        expect(h->GetLinkMenuCount(links[linkIndex(reader)]) == 2,
               "the link menu has 2 items");
        break;
      }
      case handlerGetLinkMenuText: {
        const int index = linkIndex(reader);
        linkMenuText(links[index], models[index], reader.pick(menuIndices));
        break;
      }
      case handlerRunLinkMenuItem: {
        // Read in a statement of its own, to fix which byte picks the handler and which the link.
        LinkHandler* h = handler(reader);
        const int index = linkIndex(reader);
        const std::int32_t item = reader.pick(menuIndices);
        ModelLink& m = models[index];
        if (item == 0) m.muted = !m.muted;
        if (item == 1) {
          m.filterOn = !m.filterOn;
          // Only switching the filter on clears its state; switching it off leaves the old values
          // in place.
          if (m.filterOn) {
            std::fill(m.filterIn, m.filterIn + tableEntries, 0.0);
            std::fill(m.filterOut, m.filterOut + tableEntries, 0.0);
          }
        }
        h->RunLinkMenuItem(links[index], item);
        break;
      }
      case handlerTestA:
        expect(handler(reader)->TestA(), "handler TestA gives true");
        break;
      case handlerTestB:
        expect(!handler(reader)->TestB(), "handler TestB gives false");
        break;
      case handlerTestC:
        expect(!handler(reader)->TestC(), "handler TestC gives false");
        break;
      case handlerGetVersionText: {
        const char* text = handler(reader)->GetVersionText();
        expect(
            text != nullptr && std::strcmp(text, "Orvasel version 1.00 by Halvick.") == 0,
            "the version text differs");
        break;
      }
      case linkQueryA:
        expect(links[linkIndex(reader)]->QueryA() == 0, "link QueryA gives 0");
        break;
      case linkMixInput:
        mixInput(linkIndex(reader));
        break;
      case linkProcess:
        process(linkIndex(reader));
        break;
      case linkForwardOutput: {
        const int index = linkIndex(reader);
        // Forwarding without a next link must change nothing.
        if (models[index].next >= 0) handTo(index, models[index].next);
        links[index]->ForwardOutput();
        break;
      }
      case linkNotifyA: {
        AudioLink* link = links[linkIndex(reader)];
        const std::int32_t a = reader.int32(), b = reader.int32();
        link->NotifyA(a, b);
        break;
      }
      case linkTestA:
      case linkTestB:
      case linkTestC: {
        AudioLink* link = links[linkIndex(reader)];
        const std::int32_t a = reader.int32(), b = reader.int32();
        const bool answer = operation == linkTestA   ? link->TestA(a, b)
                            : operation == linkTestB ? link->TestB(a, b)
                                                     : link->TestC(a, b);
        expect(!answer, "link tests give false");
        break;
      }
      case linkNotifyB:
        links[linkIndex(reader)]->NotifyB();
        break;
      case linkNotifyC:
        links[linkIndex(reader)]->NotifyC();
        break;
      case linkAttachFrameCount: {
        const int index = linkIndex(reader);
        const int variable = reader.byte() % frameVariables;
        ModelLink& m = models[index];
        m.frameVariable = variable;
        // Attaching reads the variable at once, without waiting for a new block. The samples and
        // the done mark stay as they are.
        m.frames = clampFrames(frameVariablesOfHost[variable]);
        m.channels = 2;
        links[index]->AttachFrameCount(&frameVariablesOfHost[variable]);
        break;
      }
      case linkRouteOutput: {
        const int index = linkIndex(reader);
        routeOutput(index, reader);
        break;
      }
      case linkGetStatus: {
        const int index = linkIndex(reader);
        getStatus(index, reader);
        break;
      }
      case linkSetCallback: {
        const int index = linkIndex(reader);
        // Three of the four choices set a slot, and the last removes the callback.
        const int choice = reader.byte() % (routineSlots + 1);
        const std::int32_t ignored = reader.int32();
        models[index].routine = choice < routineSlots ? choice : -1;
        if (choice < routineSlots)
          links[index]->SetCallback(&slots[choice], ignored, &Player::routine);
        else
          links[index]->SetCallback(nullptr, ignored, nullptr);
        break;
      }
      case hostSetFrameCount: {
        const int variable = reader.byte() % frameVariables;
        const std::uint8_t choice = reader.byte();
        // Below 200 the byte picks a table entry; from 200 to 255 it gives small counts, 0 to 55.
        // Only the host's variable changes here.
        frameVariablesOfHost[variable] =
            choice < 200 ? frameCounts[choice % 11] : std::int32_t(choice) - 200;
        break;
      }
      case hostConfigureRoutine:
        configureRoutine(reader);
        break;
      case hostHandInOwnBuffer: {
        // The host's own block of exactly 512 doubles: a read past it is
        // the sanitizer's to see.
        const int index = linkIndex(reader);
        RoutineConfig fill;
        fill.pattern = reader.byte() % 20;
        fill.seed = reader.byte() + 7;
        // The model reads this same buffer, so refilling it changes what every link still pointing
        // at it will mix, on both sides alike.
        fillPattern(fill, hostBuffer.get(), blockSamples);
        // Written straight into the link's field, as no call hands over a host buffer.
        links[index]->input = hostBuffer.get();
        models[index].inputKind = ModelLink::InputKind::hostBuffer;
        break;
      }
      default:
        break;
    }
  }

  // Every field a host can see, against the model.
  void checkLink(int index) {
    const AudioLink& link = *links[index];
    const ModelLink& m = models[index];
    expect(link.next == (m.next >= 0 ? links[m.next] : nullptr), "next differs");
    expect(link.frameSource ==
               (m.frameVariable >= 0 ? &frameVariablesOfHost[m.frameVariable] : nullptr),
           "frameSource differs");
    expect(link.frames == m.frames, "frames differs");
    expect(link.channelCounts[0] == m.channels, "channel entry 0 differs");
    expect(link.blockDone == m.blockDone, "blockDone differs");
    expect(link.isMuted() == m.muted && link.isFilterOn() == m.filterOn,
           "a switch differs");
    expect(!link.dcOffset, "nothing sets the DC-offset warning");
    // Without a callback the context is not compared.
    expect(m.routine >= 0 ? link.callback == &Player::routine &&
                                link.callbackContext == &slots[m.routine]
                          : link.callback == nullptr,
           "the callback differs");
    const double* in = modelInput(m);
    // The model's own samples stand at another address, so the real link's samples are what the
    // pointer must equal.
    if (m.inputKind == ModelLink::InputKind::link) in = links[m.inputLink]->samples;
    // With nothing handed in, the field is not compared.
    if (m.inputKind != ModelLink::InputKind::none)
      expect(link.input == in, "input differs");
    for (int i = 1; i < tableEntries; ++i)
      expect(link.channelCounts[i] == 0 && link.bufferPointers[i] == nullptr,
             "an unused table entry was written");
    // Equal bytes settle most checks quickly. Unequal ones may still be matching NaNs with other
    // bits, so the loop decides sample by sample.
    if (std::memcmp(link.samples, m.samples, sizeof m.samples) == 0) return;
    for (int i = 0; i < blockSamples; ++i) {
      if (!sameSample(link.samples[i], m.samples[i])) {
        char text[120];
        // Seventeen digits are enough to tell any two doubles apart.
        std::snprintf(text, sizeof text, "link %d sample %d: %.17g, expected %.17g",
                      index, i, link.samples[i], m.samples[i]);
        return fail(text);
      }
    }
  }

  void checkLinks() {
    for (int i = 0; i < int(links.size()) && result.ok; ++i) checkLink(i);
  }

  LinkHandlerFactory factory;
  PlayOptions options;
  PlayResult result;
  LinkHandler* handlers[2] = {nullptr, nullptr};
  // Runs parallel to the model array: the same index names a real link and its model.
  std::vector<AudioLink*> links;
  ModelLink models[maxLinks];
  RoutineSlot slots[routineSlots];
  // Links hold the addresses of these and read them when a block begins.
  std::int32_t frameVariablesOfHost[frameVariables] = {256, 128};
  std::unique_ptr<double[]> hostBuffer;
  // The ids of the latest registration, which GetStatus is expected to report.
  std::int32_t statusIds[3] = {0, 0, 0};
  std::vector<std::string> messages;
  int processing = -1;
  int routineCalls = 0;
  int touched[2] = {-1, -1};
  bool registeredAnew = false;
  std::unique_ptr<double[]> dest{new double[blockSamples]};
  // Five entries: at most two already present and three more.
  std::unique_ptr<std::int32_t[]> statusItems{new std::int32_t[5]};
};

}  // namespace

// Each call starts with a new player, but the module's registered statuses outlive it. The data is
// read only during the call.
PlayResult playOperations(LinkHandlerFactory factory, const std::uint8_t* data,
                          std::size_t size, const PlayOptions& options) {
  Reader reader(data, size);
  Player player(factory, options);
  return player.play(reader);
}
