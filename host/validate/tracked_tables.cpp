/*
 * Swaps the table pointer of a module's objects for a table of forwarding functions, which name
 * themselves in the record, call the module's function through the saved table and clear the name.
 * Handlers are tracked as createTrackedHandler gets them from the module's factory, and links as a
 * forwarded operation returns them. The record, the factory and the tables are shared by the whole
 * process, so trackedFactory has to run before the first handler is made.
 */
#include "host/validate/tracked_tables.h"

#include <mutex>
#include <type_traits>

using link_abi::AudioLink;
using link_abi::LinkHandler;

namespace {

using link_abi::handlerSlotCount;
using link_abi::linkSlotCount;
// Distinct tables a module may hand out (a module normally has one of each);
// an object whose table finds no room is handed out untracked.
constexpr int tableCapacity = 16;

// Read without a lock by every forwarding operation, so it must be set before an object is tracked
// and the record must outlive the last call.
OperationRecord* trackingRecord = nullptr;
link_abi::LinkHandlerFactory moduleFactory = nullptr;

// What a tracked object's table pointer points at: the forwarding slots,
// followed by the module's table they forward to.
template <int SlotCount>
struct TrackedTable {
  // Has to stay the first member: a tracked object points at the start of this struct, and its
  // callers count slots from there.
  const void* slots[SlotCount];
  const void* const* moduleSlots;
};
using HandlerTable = TrackedTable<handlerSlotCount>;
using LinkTable = TrackedTable<linkSlotCount>;

AudioLink* tracked(AudioLink* link);

// Left undefined so that a member whose type the specialization does not match, such as a const
// one, fails to compile.
template <typename Member>
struct Forwarding;

// Takes a member's type apart, so that the forwarding function gets the same result and arguments
// with the object in front.
template <typename Class, typename Result, typename... Arguments>
struct Forwarding<Result (Class::*)(Arguments...)> {
  using Table = std::conditional_t<std::is_same<Class, LinkHandler>::value, HandlerTable,
                                   LinkTable>;

  template <int Slot>
  static Result operation(void* self, Arguments... arguments) {
    // The name goes in before the module's code runs, so it still stands if the call never
    // returns.
    enterOperation(trackingRecord, name(Slot));
    using ModuleOperation = Result (*)(void*, Arguments...);
    // The object's first word is its table pointer. This function is reached through a tracked
    // table, so that word leads to a TrackedTable and from there to the module's own slots.
    const auto* table = *static_cast<const Table* const*>(self);
    const auto call =
        reinterpret_cast<ModuleOperation>(const_cast<void*>(table->moduleSlots[Slot]));
    // A void result cannot be held in a variable while the name is cleared, hence the two
    // branches.
    if constexpr (std::is_void<Result>::value) {
      call(self, arguments...);
      enterOperation(trackingRecord, "");
    } else {
      Result result = call(self, arguments...);
      // A new link leaves the module as a plain result, so it is tracked here, before the host can
      // call anything on it.
      if constexpr (std::is_same<Result, AudioLink*>::value) result = tracked(result);
      enterOperation(trackingRecord, "");
      return result;
    }
  }

  static const char* name(int slot);
};

// Entry n must name the member that handlerForwarding has at n: CreateLink is 6 in both. A name
// out of place would still forward correctly but record the wrong operation.
const char* const handlerOperationNames[handlerSlotCount] = {
    "LinkHandler::Initialize",
    "LinkHandler::QueryA",
    "LinkHandler::GetTypeName",
    "LinkHandler::GetInputBitmap",
    "LinkHandler::GetOutputBitmap",
    "LinkHandler::GetLinkColour",
    "LinkHandler::CreateLink",
    "LinkHandler::NotifyA",
    "LinkHandler::NotifyB",
    "LinkHandler::QueryB",
    "LinkHandler::FillA",
    "LinkHandler::NotifyC",
    "LinkHandler::NotifyD",
    "LinkHandler::NotifyE",
    "LinkHandler::GetHandlerMenuCount",
    "LinkHandler::GetHandlerMenuText",
    "LinkHandler::RunHandlerMenuItem",
    "LinkHandler::GetLinkMenuCount",
    "LinkHandler::GetLinkMenuText",
    "LinkHandler::RunLinkMenuItem",
    "LinkHandler::TestA",
    "LinkHandler::TestB",
    "LinkHandler::TestC",
    "LinkHandler::GetVersionText"};
// Bound to linkForwarding by position in the same way: Process is 2 in both.
const char* const linkOperationNames[linkSlotCount] = {"AudioLink::QueryA",
                                                       "AudioLink::MixInput",
                                                       "AudioLink::Process",
                                                       "AudioLink::ForwardOutput",
                                                       "AudioLink::NotifyA",
                                                       "AudioLink::TestA",
                                                       "AudioLink::TestB",
                                                       "AudioLink::TestC",
                                                       "AudioLink::NotifyB",
                                                       "AudioLink::NotifyC",
                                                       "AudioLink::AttachFrameCount",
                                                       "AudioLink::RouteOutput",
                                                       "AudioLink::GetStatus",
                                                       "AudioLink::SetCallback"};

template <typename Class, typename Result, typename... Arguments>
const char* Forwarding<Result (Class::*)(Arguments...)>::name(int slot) {
  return std::is_same<Class, LinkHandler>::value ? handlerOperationNames[slot]
                                                 : linkOperationNames[slot];
}

// The signature comes from the member and the place from the number, and nothing ties the two
// together: a wrong number compiles and calls another module function with the wrong arguments.
#define ZELM_FORWARD(member, slot) \
  reinterpret_cast<const void*>(&Forwarding<decltype(&member)>::operation<slot>)

// The tables in slot order, as contract/link_type_abi.h declares them.
const void* const handlerForwarding[handlerSlotCount] = {
    ZELM_FORWARD(LinkHandler::Initialize, 0),
    ZELM_FORWARD(LinkHandler::QueryA, 1),
    ZELM_FORWARD(LinkHandler::GetTypeName, 2),
    ZELM_FORWARD(LinkHandler::GetInputBitmap, 3),
    ZELM_FORWARD(LinkHandler::GetOutputBitmap, 4),
    ZELM_FORWARD(LinkHandler::GetLinkColour, 5),
    ZELM_FORWARD(LinkHandler::CreateLink, 6),
    ZELM_FORWARD(LinkHandler::NotifyA, 7),
    ZELM_FORWARD(LinkHandler::NotifyB, 8),
    ZELM_FORWARD(LinkHandler::QueryB, 9),
    ZELM_FORWARD(LinkHandler::FillA, 10),
    ZELM_FORWARD(LinkHandler::NotifyC, 11),
    ZELM_FORWARD(LinkHandler::NotifyD, 12),
    ZELM_FORWARD(LinkHandler::NotifyE, 13),
    ZELM_FORWARD(LinkHandler::GetHandlerMenuCount, 14),
    ZELM_FORWARD(LinkHandler::GetHandlerMenuText, 15),
    ZELM_FORWARD(LinkHandler::RunHandlerMenuItem, 16),
    ZELM_FORWARD(LinkHandler::GetLinkMenuCount, 17),
    ZELM_FORWARD(LinkHandler::GetLinkMenuText, 18),
    ZELM_FORWARD(LinkHandler::RunLinkMenuItem, 19),
    ZELM_FORWARD(LinkHandler::TestA, 20),
    ZELM_FORWARD(LinkHandler::TestB, 21),
    ZELM_FORWARD(LinkHandler::TestC, 22),
    ZELM_FORWARD(LinkHandler::GetVersionText, 23)};
// The number in each entry must equal its position, because track copies entries by position while
// each function calls the module's slot by its number.
const void* const linkForwarding[linkSlotCount] = {
    ZELM_FORWARD(AudioLink::QueryA, 0),
    ZELM_FORWARD(AudioLink::MixInput, 1),
    ZELM_FORWARD(AudioLink::Process, 2),
    ZELM_FORWARD(AudioLink::ForwardOutput, 3),
    ZELM_FORWARD(AudioLink::NotifyA, 4),
    ZELM_FORWARD(AudioLink::TestA, 5),
    ZELM_FORWARD(AudioLink::TestB, 6),
    ZELM_FORWARD(AudioLink::TestC, 7),
    ZELM_FORWARD(AudioLink::NotifyB, 8),
    ZELM_FORWARD(AudioLink::NotifyC, 9),
    ZELM_FORWARD(AudioLink::AttachFrameCount, 10),
    ZELM_FORWARD(AudioLink::RouteOutput, 11),
    ZELM_FORWARD(AudioLink::GetStatus, 12),
    ZELM_FORWARD(AudioLink::SetCallback, 13)};

#undef ZELM_FORWARD

// Storage is fixed and entries are never given back, because objects keep pointing into it for as
// long as they live.
template <int SlotCount>
struct TrackedTables {
  TrackedTable<SlotCount> tables[tableCapacity];
  int used = 0;
};
TrackedTables<handlerSlotCount> handlerTables;
TrackedTables<linkSlotCount> linkTables;
// Objects are tracked as the module hands them out, which may be on any
// thread; no block operation passes here.
std::mutex trackingLock;

// Puts `object` on the tracked table for its module table, made on first
// sight; an object already tracked, or null, stays as it is.
template <int SlotCount>
void track(void* object, TrackedTables<SlotCount>& known,
           const void* const (&forwarding)[SlotCount]) {
  if (object == nullptr) return;
  std::lock_guard<std::mutex> hold(trackingLock);
  // This is a reference into the object itself, so assigning to it below switches the object over.
  auto& tablePointer = *static_cast<const void**>(object);
  const void* const* moduleSlots = static_cast<const void* const*>(tablePointer);
  // This test must come before the search by module table. Taking a tracked table for a module's
  // would make a forwarding function find itself in moduleSlots and call itself without end.
  for (int i = 0; i < known.used; ++i)
    if (tablePointer == &known.tables[i]) return;
  // Objects that share a module table share one tracked table, so the number of objects does not
  // use up the capacity.
  for (int i = 0; i < known.used; ++i)
    if (known.tables[i].moduleSlots == moduleSlots) {
      tablePointer = &known.tables[i];
      return;
    }
  // The object keeps the module's table and works unrecorded. Links made by such a handler stay
  // untracked too, since its CreateLink is not forwarded.
  if (known.used == tableCapacity) return;
  TrackedTable<SlotCount>& table = known.tables[known.used++];
  for (int slot = 0; slot < SlotCount; ++slot) table.slots[slot] = forwarding[slot];
  table.moduleSlots = moduleSlots;
  // Comes last, so that the object never points at a half-filled table. A filled table is not
  // written again, which lets forwarding operations read it without the lock.
  tablePointer = &table;
}

AudioLink* tracked(AudioLink* link) {
  track(link, linkTables, linkForwarding);
  return link;
}

// A plain function with no arguments, as the host expects of a factory, so it finds the module's
// factory and the record in the process-wide variables.
LinkHandler* createTrackedHandler() {
  enterOperation(trackingRecord, link_abi::factoryName);
  LinkHandler* handler = moduleFactory();
  track(handler, handlerTables, handlerForwarding);
  enterOperation(trackingRecord, "");
  return handler;
}

}  // namespace

link_abi::LinkHandlerFactory trackedFactory(link_abi::LinkHandlerFactory factory,
                                            OperationRecord* record) {
  moduleFactory = factory;
  trackingRecord = record;
  // A null factory stays null, so the caller can still tell that there is none.
  return factory != nullptr ? &createTrackedHandler : nullptr;
}
