/*
 * Calls the operations of a module's handler and link tables with the stack pointer set off its
 * alignment by 0, 4, 8 and 12 bytes. runTables makes one pass over both tables for each distance,
 * and a TableCaller for each table collects the slots that left the stack pointer moved.
 * checkCalls turns each pass into three results: one for each table, and one for whether the
 * samples copied out match a reference bit for bit. Where the build does not check the stack, the
 * same check names are recorded as skipped.
 */
#include "host/validate/call_checks.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "host/hosting/bitmap_reader.h"
#include "host/hosting/host_services.h"
#include "host/hosting/reference_filter.h"
#include "host/hosting/slot_call.h"

namespace {

// The stack's distances from 16-byte alignment at each call, and what is
// checked at each: one table for the checks the group declares and those it
// reports.
constexpr std::int32_t misalignments[] = {0, 4, 8, 12};
constexpr const char* handlerTableCheck = "handler-table";
constexpr const char* linkTableCheck = "link-table";
constexpr const char* filteredCopyCheck = "filtered-copy";
constexpr const char* checksAtEachMisalignment[] = {handlerTableCheck, linkTableCheck,
                                                    filteredCopyCheck};

// The handler table at a distance of 4 gives "handler-table-stack-4".
std::string callCheckName(const char* check, std::int32_t misalignment) {
  return std::string(check) + "-stack-" + std::to_string(misalignment);
}

}  // namespace

// Gives 4 * 3 = 12 names, grouped by distance. They lack the "calls." prefix, which checkCalls
// adds when it records a result.
std::vector<std::string> callChecks() {
  std::vector<std::string> names;
  for (std::int32_t misalignment : misalignments)
    for (const char* check : checksAtEachMisalignment)
      names.push_back(callCheckName(check, misalignment));
  return names;
}

#if !ZELM_SLOT_CALL_CHECKS_STACK

// Walks the declared list itself, so every declared check gets a result in this build too. The
// factory is not called.
void checkCalls(link_abi::LinkHandlerFactory, const CheckSettings&, CheckSink& sink) {
  for (const std::string& check : callChecks())
    sink.record("calls." + check, CheckResult::skip,
                "a native module's operations use the platform's ordinary convention, "
                "in which the caller pops the arguments: the stack pointer is checked "
                "for a 32-bit Windows DLL");
}

#else

namespace {

constexpr std::int32_t blockSamples = link_abi::blockSamples;
constexpr std::int32_t frames = 4;

// The position in this list is the slot number that call() uses, so the order must follow the
// table's. The names serve only the failure text, which counts slots from 1.
const char* const handlerSlotNames[] = {"Initialize",
                                        "QueryA",
                                        "GetTypeName",
                                        "GetInputBitmap",
                                        "GetOutputBitmap",
                                        "GetLinkColour",
                                        "CreateLink",
                                        "NotifyA",
                                        "NotifyB",
                                        "QueryB",
                                        "FillA",
                                        "NotifyC",
                                        "NotifyD",
                                        "NotifyE",
                                        "GetHandlerMenuCount",
                                        "GetHandlerMenuText",
                                        "RunHandlerMenuItem",
                                        "GetLinkMenuCount",
                                        "GetLinkMenuText",
                                        "RunLinkMenuItem",
                                        "TestA",
                                        "TestB",
                                        "TestC",
                                        "GetVersionText"};
const char* const linkSlotNames[] = {"QueryA",
                                     "MixInput",
                                     "Process",
                                     "ForwardOutput",
                                     "NotifyA",
                                     "TestA",
                                     "TestB",
                                     "TestC",
                                     "NotifyB",
                                     "NotifyC",
                                     "AttachFrameCount",
                                     "RouteOutput",
                                     "GetStatus",
                                     "SetCallback"};

// Calls operations of one table by slot with the stack off its alignment
// by `misalignment` bytes, and keeps every slot that moved the caller's
// stack pointer.
class TableCaller {
 public:
  TableCaller(const char* const* names, std::int32_t misalignment)
      : names(names), misalignment(misalignment) {}

  // Callers spell out the argument types so that what is passed has exactly the type the operation
  // expects, whatever the type of the expression. Each argument has to fill one 4-byte word,
  // because note() reports the argument bytes as the count times 4.
  template <typename Result, typename... Args>
  Result call(void* object, int slot, Args... args) {
    // The object's first word points to its table of operations, and the slot picks one from it.
    const void* operation = (*static_cast<void* const* const*>(object))[slot];
    std::int32_t moved = 0;
    // A void result cannot be stored in a variable, so that case needs a branch of its own; both
    // note the movement after the call.
    if constexpr (std::is_void<Result>::value) {
      slot_call::call<void>(operation, object, misalignment, moved, args...);
      note(slot, int(sizeof...(Args)), moved);
    } else {
      const Result result =
          slot_call::call<Result>(operation, object, misalignment, moved, args...);
      note(slot, int(sizeof...(Args)), moved);
      return result;
    }
  }

  // Empty when no slot moved the stack pointer.
  const std::string& moves() const { return moved; }

 private:
  // Records only calls that moved the stack pointer. A `by` of -4 is reported as 4 bytes low, and
  // several findings are joined with "; ".
  void note(int slot, int arguments, std::int32_t by) {
    if (by == 0) return;
    char text[160];
    // A callee that pops too little leaves the stack pointer low.
    std::snprintf(text, sizeof text,
                  "slot %d %s (%d argument words, %d bytes) left the stack pointer %d "
                  "bytes %s",
                  slot + 1, names[slot], arguments, arguments * 4, by < 0 ? -by : by,
                  by < 0 ? "low (it popped too little)" : "high (it popped too much)");
    moved += (moved.empty() ? "" : "; ") + std::string(text);
  }

  const char* const* names;
  std::int32_t misalignment;
  std::string moved;
};

// Takes over each bitmap registered with it and releases them all when the run ends.
class CountingServices : public ReservedHostServices {
 public:
  ~CountingServices() {
    for (HBITMAP bitmap : bitmaps) releaseBitmap(bitmap);
  }
  std::int32_t RegisterStatus(HBITMAP bitmap, const char*) override {
    bitmaps.push_back(bitmap);
    // The identifier is the count after adding, so identifiers run from 1 and 0 is never handed
    // out.
    return std::int32_t(bitmaps.size());
  }

 private:
  std::vector<HBITMAP> bitmaps;
};

// The host's routine: the ramp it writes into every block.
struct RampHost {
  int calls = 0;
  static void ZELM_HOST_MEMBER_CALL routine(void* context, BlockDescriptor* block) {
    ++static_cast<RampHost*>(context)->calls;
    // Writes 8 samples, 0.25 to 1.125. These values are exact in binary, and checkCalls builds its
    // expected block from the same formula, so the two must change together.
    for (std::int32_t i = 0; i < frames * 2; ++i) block->buffers[0][i] = 0.25 + 0.125 * i;
  }
};

// Compares bits, not values: 0.0 and -0.0 differ, and no rounding difference is tolerated.
bool sameBits(const double* a, const double* b, std::size_t count) {
  return std::memcmp(a, b, count * sizeof(double)) == 0;
}

// Every slot of both tables, in an order that makes each call meaningful: a
// filtered link whose routine writes a ramp, routed into a second link and
// copied out of it. Empty strings when nothing moved the stack pointer;
// `output` gets the copied block.
struct TableRun {
  std::string handlerMoves, linkMoves;
  // The fill of -1.0 shows which samples were never written; the expected block has the same fill
  // past its frames.
  std::vector<double> output = std::vector<double>(blockSamples, -1.0);
  // False when the factory or either link came back null, in which case the link operations were
  // not called and `output` means nothing.
  bool made = true;
};

TableRun runTables(link_abi::LinkHandlerFactory factory, std::int32_t misalignment) {
  TableRun run;
  TableCaller handler(handlerSlotNames, misalignment), link(linkSlotNames, misalignment);
  std::int32_t moved = 0;
  // The factory is a plain function, so there is no object to pass and null stands in its place.
  void* self = slot_call::call<void*>(reinterpret_cast<const void*>(factory), nullptr,
                                      misalignment, moved);
  if (moved != 0)
    run.handlerMoves = "the factory moved the stack pointer by " + std::to_string(moved);
  if (self == nullptr) {
    run.made = false;
    return run;
  }
  CountingServices services;
  // The type is given as HostServices* so that the pointer is converted to the base the module
  // expects. Slot 0 comes before the other operations, which may need the services.
  handler.call<void, HostServices*>(self, 0, &services);
  handler.call<std::int32_t>(self, 1);
  char text[64] = {};
  handler.call<void, char*>(self, 2, text);
  // The bitmaps returned by slots 3 and 4 are the caller's to release.
  releaseBitmap(handler.call<HBITMAP>(self, 3));
  releaseBitmap(handler.call<HBITMAP>(self, 4));
  handler.call<COLORREF>(self, 5);
  // Two links from the same handler: one produces the block, the other receives it.
  void* source = handler.call<void*>(self, 6);
  void* sink = handler.call<void*>(self, 6);
  handler.call<void>(self, 7);
  handler.call<void>(self, 8);
  handler.call<std::int32_t>(self, 9);
  std::int32_t filled = 1;
  handler.call<std::int32_t*, std::int32_t*>(self, 10, &filled);
  handler.call<void, std::int32_t, std::int32_t, std::int32_t, std::int32_t>(self, 11, 1,
                                                                             2, 3, 4);
  handler.call<void, std::int32_t, std::int32_t, std::int32_t, std::int32_t>(self, 12, 1,
                                                                             2, 3, 4);
  handler.call<void, std::int32_t, std::int32_t, std::int32_t>(self, 13, 1, 2, 3);
  int context = 0;
  handler.call<std::int32_t, void*>(self, 14, &context);
  handler.call<void, void*, std::int32_t, char*>(self, 15, &context, 0, text);
  // An index that names no item: the call, without a message box to answer.
  std::int32_t counter = 0;
  handler.call<void, std::int32_t*, std::int32_t>(self, 16, &counter, 2);
  handler.call<bool>(self, 20);
  handler.call<bool>(self, 21);
  handler.call<bool>(self, 22);
  handler.call<const char*>(self, 23);
  // Tested only now, so that the handler operations that need no link are checked even when making
  // one failed. What they did to the stack is still reported.
  if (source == nullptr || sink == nullptr) {
    run.handlerMoves += handler.moves();
    run.made = false;
    return run;
  }
  handler.call<std::int32_t, void*>(self, 17, source);
  handler.call<void, void*, std::int32_t, char*>(self, 18, source, 1, text);
  handler.call<void, void*, std::int32_t>(self, 19, source, 1);  // the DC filter on

  // The links are given the address of this variable, so it has to live until the last link call.
  std::int32_t frameCount = frames;
  RampHost host;
  link.call<void, std::int32_t*>(source, 10, &frameCount);
  link.call<void, std::int32_t*>(sink, 10, &frameCount);
  // The routine and the route to the sink are both set before slot 2 runs; without them there
  // would be no ramp to filter and no sink to hand it to.
  link.call<void, void*, std::int32_t, BlockCallback>(source, 13, &host, 0,
                                                      &RampHost::routine);
  link.call<void, void*, std::int32_t, std::int32_t, double*>(source, 11, sink, 0, 0,
                                                              nullptr);
  link.call<std::int32_t>(source, 0);
  link.call<void, std::int32_t, std::int32_t>(source, 4, 1, 2);
  link.call<bool, std::int32_t, std::int32_t>(source, 5, 1, 2);
  link.call<bool, std::int32_t, std::int32_t>(source, 6, 1, 2);
  link.call<bool, std::int32_t, std::int32_t>(source, 7, 1, 2);
  link.call<void>(source, 8);
  link.call<void>(source, 9);
  link.call<void>(source, 2);  // Process: the filtered ramp, handed to the sink
  link.call<void, std::int32_t, std::int32_t, std::int32_t>(sink, 1, 0, 0, 0);
  link.call<void>(source, 3);
  // The slot that joined the two links, now with no link but a buffer, gets the sink's samples
  // into `output`. It has to follow the source's processing.
  link.call<void, void*, std::int32_t, std::int32_t, double*>(sink, 11, nullptr, 0, 0,
                                                              run.output.data());
  std::int32_t ids[8] = {};
  StatusList list{0, ids};
  link.call<StatusList*, StatusList*>(source, 12, &list);
  run.handlerMoves += handler.moves();
  run.linkMoves = link.moves();
  return run;
}

}  // namespace

void checkCalls(link_abi::LinkHandlerFactory factory, const CheckSettings&,
                CheckSink& sink) {
  // What the sink link's copy must hold: the source's filtered ramp.
  std::vector<double> expected(blockSamples, -1.0);
  for (std::int32_t i = 0; i < frames * 2; ++i)
    expected[std::size_t(i)] = 0.25 + 0.125 * i;
  ReferenceFilter filter;
  // The reference runs once through an ordinary call, and all four distances are held to its
  // result.
  filter.run(expected, frames);
  // Puts the fill back past the 8 samples in use, whatever the filter left there, so that a module
  // that writes beyond its frames is seen as a difference.
  for (std::size_t i = frames * 2; i < expected.size(); ++i) expected[i] = -1.0;

  for (std::int32_t misalignment : misalignments) {
    // Each distance starts from a new factory call and new links, so no filter state carries over
    // from the pass before.
    const TableRun run = runTables(factory, misalignment);
    const std::string moved =
        "expected every operation to pop exactly its arguments, got ";
    sink.record("calls." + callCheckName(handlerTableCheck, misalignment),
                run.handlerMoves.empty() ? CheckResult::pass : CheckResult::fail,
                run.handlerMoves.empty() ? "" : moved + run.handlerMoves);
    // The handler result is already recorded at this point. The other two are recorded as
    // failures, so that each declared check still gets exactly one result.
    if (!run.made) {
      for (const char* check : {linkTableCheck, filteredCopyCheck})
        sink.record("calls." + callCheckName(check, misalignment), CheckResult::fail,
                    "expected a handler and two links, got null");
      continue;
    }
    sink.record("calls." + callCheckName(linkTableCheck, misalignment),
                run.linkMoves.empty() ? CheckResult::pass : CheckResult::fail,
                run.linkMoves.empty() ? "" : moved + run.linkMoves);
    // Covers the whole block of blockSamples, not just the frames in use.
    const bool same = sameBits(run.output.data(), expected.data(), expected.size());
    sink.record("calls." + callCheckName(filteredCopyCheck, misalignment),
                same ? CheckResult::pass : CheckResult::fail,
                same ? ""
                     : "expected the filtered ramp of " + std::to_string(frames) +
                           " frames, as at an aligned stack, and nothing past it; got "
                           "other samples");
  }
}

#endif
