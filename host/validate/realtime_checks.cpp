#include "host/validate/realtime_checks.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "host/validate/hazard_counts.h"

using link_abi::AudioLink;
using link_abi::LinkHandler;

namespace {

constexpr std::int32_t blockSamples = link_abi::blockSamples;
constexpr int blocks = 2048;
// The host's frame count, block after block: sizes from none to a full
// block, and one above what a block holds.
constexpr std::int32_t frameCounts[] = {256, 1, 17, 64, 128, 255, 2, 0, 257};
// Mute and the DC filter switch to their next state every so many blocks,
// so that every treatment, and the filter's restart, runs in Process.
constexpr int blocksPerSwitch = 64;

// The block operations, each counted apart, so that a failure says where.
enum Operation { mixInput, process, forwardOutput, routeOutput, operationCount };
const char* const operationNames[operationCount] = {"MixInput", "Process",
                                                    "ForwardOutput", "RouteOutput"};

// The host's routine: writes a signal over the block. It is the
// validator's own code, so nothing it does is counted.
struct SignalWriter {
  double level = 0.0;
  static void ZELM_HOST_MEMBER_CALL write(void* context, BlockDescriptor* block) {
    const bool counting = countHazards(false);
    auto* writer = static_cast<SignalWriter*>(context);
    if (block->buffers != nullptr && block->buffers[0] != nullptr) {
      double* samples = block->buffers[0];
      for (std::int32_t i = 0; i < blockSamples; ++i) {
        writer->level = writer->level > 0.9 ? -0.9 : writer->level + 0.013;
        samples[i] = writer->level;
      }
    }
    countHazards(counting);
  }
};

struct Tally {
  HazardCounts byOperation[operationCount];
  HazardCounts total() const {
    HazardCounts sum;
    for (const HazardCounts& counts : byOperation) sum += counts;
    return sum;
  }
};

// Runs one block operation with counting on, and adds what it did.
template <typename Call>
void counted(Tally& tally, Operation operation, Call call) {
  const HazardCounts before = hazardsCounted();
  setHazardContext(operationNames[operation]);
  countHazards(true);
  call();
  countHazards(false);
  const HazardCounts after = hazardsCounted();
  HazardCounts& counts = tally.byOperation[operation];
  counts.allocations += after.allocations - before.allocations;
  counts.frees += after.frees - before.frees;
  counts.locks += after.locks - before.locks;
  counts.sleeps += after.sleeps - before.sleeps;
  counts.systemCalls += after.systemCalls - before.systemCalls;
}

std::string countText(std::uint64_t count, const char* one, const char* many) {
  return std::to_string(count) + " " + (count == 1 ? one : many);
}

struct Hazard {
  const char* check;
  const char* none;  // what the module is to do none of
  std::string (*describe)(const HazardCounts& counts);  // empty when none
  std::uint64_t HazardCounts::*kinds[2];                // the counts it reads
};

std::string allocationsText(const HazardCounts& counts) {
  if (counts.allocations == 0 && counts.frees == 0) return "";
  return countText(counts.allocations, "allocation", "allocations") + " and " +
         countText(counts.frees, "free", "frees");
}
std::string locksText(const HazardCounts& counts) {
  return counts.locks == 0 ? "" : countText(counts.locks, "lock", "locks");
}
std::string sleepsText(const HazardCounts& counts) {
  return counts.sleeps == 0
             ? ""
             : countText(counts.sleeps, "sleep or yield", "sleeps or yields");
}

std::string systemCallsText(const HazardCounts& counts) {
  return counts.systemCalls == 0
             ? ""
             : countText(counts.systemCalls, "I/O or other system call",
                         "I/O or other system calls");
}

const Hazard hazards[] = {
    {"no-allocation",
     "no allocation or free",
     &allocationsText,
     {&HazardCounts::allocations, &HazardCounts::frees}},
    {"no-lock", "no lock taken", &locksText, {&HazardCounts::locks, nullptr}},
    {"no-sleep", "no sleep or yield", &sleepsText, {&HazardCounts::sleeps, nullptr}},
    {"no-system-call",
     "no I/O or other system call",
     &systemCallsText,
     {&HazardCounts::systemCalls, nullptr}},
};

// The file a frame's text names.
std::string fileOfPlace(const std::string& place) {
  const std::size_t symbol = place.find(": ");
  return place.substr(0, symbol != std::string::npos ? symbol : place.rfind('+'));
}

// One place as a person reads it: the call, the operation, and the first
// frame outside the system's libraries, which is where the module made it;
// the frames inside them that it passed through, and the callers in the
// same file, after.
std::string placeText(const HazardPlace& place) {
  int own = 0;
  while (own < place.frameCount && inSystemLibrary(place.frames[own])) ++own;
  if (own == place.frameCount) own = 0;
  const std::string at = codePlaceText(place.frames[own]);
  std::string text = std::string(place.call) + " in " +
                     (place.context != nullptr ? place.context : "a block operation") +
                     " at " + at;
  std::string around;
  if (own > 0) around = "through " + codePlaceText(place.frames[0]);
  for (int caller = own + 1; caller < place.frameCount; ++caller) {
    const std::string from = codePlaceText(place.frames[caller]);
    if (fileOfPlace(from) != fileOfPlace(at)) break;
    around += (around.empty() ? "" : "; ") + std::string("called from ") + from;
  }
  if (!around.empty()) text += " (" + around + ")";
  return text;
}

// The places the hazard's calls came from, the first few that differ as a
// person reads them, each with how often.
std::string placesText(const Hazard& hazard) {
  constexpr int shown = 3;
  HazardPlace places[HazardPlaceRoom];
  std::uint64_t dropped = 0;
  const int count = hazardPlaces(places, HazardPlaceRoom, &dropped);
  std::vector<std::pair<std::string, std::uint64_t>> texts;
  for (int i = 0; i < count; ++i) {
    if (places[i].hazard != hazard.kinds[0] && places[i].hazard != hazard.kinds[1])
      continue;
    const std::string text = placeText(places[i]);
    bool merged = false;
    for (auto& [seen, times] : texts)
      if (seen == text) {
        times += places[i].times;
        merged = true;
      }
    if (!merged) texts.emplace_back(text, places[i].times);
  }
  std::string all;
  for (std::size_t i = 0; i < texts.size() && i < shown; ++i)
    all += (i == 0 ? "" : "; ") + countText(texts[i].second, "call", "calls") + " of " +
           texts[i].first;
  if (texts.size() > shown)
    all += "; and " + countText(texts.size() - shown, "place more", "places more");
  if (dropped > 0 && !all.empty())
    all += "; and " + countText(dropped, "call", "calls") + " from places not kept";
  return all;
}

}  // namespace

std::vector<std::string> realtimeChecks() {
  std::vector<std::string> names;
  for (const Hazard& hazard : hazards) names.push_back(hazard.check);
  return names;
}

void checkRealtime(link_abi::LinkHandlerFactory factory, const CheckSettings&,
                   CheckSink& sink) {
  const std::string missing =
      whyModuleHazardsAreNotCounted(reinterpret_cast<const void*>(factory));
  if (!missing.empty()) {
    for (const Hazard& hazard : hazards)
      sink.record(std::string("realtime.") + hazard.check, CheckResult::skip, missing);
    return;
  }
  forgetHazardPlaces();
  LinkHandler* handler = factory();
  if (handler == nullptr) {
    sink.record("realtime.factory", CheckResult::fail, "expected a handler, got null");
    return;
  }
  // Two sources summed into a link the host treats, which hands its block
  // on to a last link without a routine; both treated links are copied out.
  AudioLink* first = handler->CreateLink();
  AudioLink* second = handler->CreateLink();
  AudioLink* treated = handler->CreateLink();
  AudioLink* last = handler->CreateLink();
  if (first == nullptr || second == nullptr || treated == nullptr || last == nullptr) {
    sink.record("realtime.create-link", CheckResult::fail, "expected links, got null");
    return;
  }
  std::int32_t frames = link_abi::maxFrames;
  SignalWriter writers[3];
  AudioLink* written[] = {first, second, treated};
  for (int i = 0; i < 3; ++i) {
    writers[i].level = 0.1 * i;
    written[i]->SetCallback(&writers[i], 0, &SignalWriter::write);
  }
  for (AudioLink* link : {first, second, treated, last}) link->AttachFrameCount(&frames);
  double dest[blockSamples];

  Tally tally;
  for (int block = 0; block < blocks; ++block) {
    if (block % blocksPerSwitch == 0 && block > 0) {
      // Off, muted, muted and filtered, filtered, off again.
      const int state = block / blocksPerSwitch % 4;
      handler->RunLinkMenuItem(treated, state == 1 || state == 3 ? 0 : 1);
    }
    frames = frameCounts[block % (sizeof frameCounts / sizeof frameCounts[0])];
    counted(tally, routeOutput, [&] { first->RouteOutput(treated, 0, 0, nullptr); });
    counted(tally, routeOutput, [&] { second->RouteOutput(treated, 0, 0, nullptr); });
    counted(tally, routeOutput, [&] { treated->RouteOutput(last, 0, 0, nullptr); });
    counted(tally, process, [&] { first->Process(); });
    counted(tally, mixInput, [&] { treated->MixInput(0, 0, 0); });
    counted(tally, process, [&] { second->Process(); });
    counted(tally, mixInput, [&] { treated->MixInput(0, 0, 0); });
    counted(tally, process, [&] { treated->Process(); });
    counted(tally, routeOutput, [&] { treated->RouteOutput(nullptr, 0, 0, dest); });
    counted(tally, forwardOutput, [&] { treated->ForwardOutput(); });
    counted(tally, mixInput, [&] { last->MixInput(0, 0, 0); });
    counted(tally, process, [&] { last->Process(); });
    counted(tally, routeOutput, [&] { last->RouteOutput(nullptr, 0, 0, dest); });
  }

  const std::string ran = std::to_string(blocks) + " blocks of 4 links";
  for (const Hazard& hazard : hazards) {
    const std::string name = std::string("realtime.") + hazard.check;
    const std::string total = hazard.describe(tally.total());
    if (total.empty()) {
      sink.record(name, CheckResult::pass,
                  ran + ": " + hazard.none +
                      " in MixInput, Process, ForwardOutput or "
                      "RouteOutput");
      continue;
    }
    std::string where;
    for (int operation = 0; operation < operationCount; ++operation) {
      const std::string some = hazard.describe(tally.byOperation[operation]);
      if (!some.empty())
        where += std::string(where.empty() ? "" : ", ") + operationNames[operation] +
                 " " + some;
    }
    const std::string places = placesText(hazard);
    sink.record(name, CheckResult::fail,
                std::string("expected ") + hazard.none +
                    " on the audio thread while blocks run, got " + total + " in " + ran +
                    " (" + where + ")" + (places.empty() ? "" : ": " + places));
  }
}
