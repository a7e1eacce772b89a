// The contract header against this suite's own declaration of the interface:
// the records and sizes of host_side_abi.h and the slot indices the
// slot-conformance test calls the module by. A header that puts an operation
// in another slot or a field at another offset fails here, even though the
// module, built against that header, would agree with it. The reference
// filter, which holds the module's output to its own formula, keeps its own
// constants too; they are checked against the contract's here.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "contract/audio_link_fields.h"
#include "contract/link_type_abi.h"
#include "host/hosting/reference_filter.h"
#include "tests/host_side_abi.h"

namespace {

static_assert(host_side::blockSamples == link_abi::blockSamples, "block size");
static_assert(host_side::maxFrames == link_abi::maxFrames, "frames of a full block");
static_assert(host_side::statusCount == link_abi::statusCount, "statuses");
static_assert(host_side::servicesSlots == link_abi::hostServicesSlotCount,
              "slots of the services object");
static_assert(ReferenceFilter::blockSamples == link_abi::blockSamples,
              "the reference filter's block");
static_assert(ReferenceFilter::maxChannels == link_abi::AudioLinkFields::tableEntries,
              "the reference filter's channels");
static_assert(referenceCoefficient == link_abi::dcFilterCoefficient,
              "the reference filter's coefficient");

static_assert(sizeof(BlockDescriptor) == sizeof(host_side::Descriptor),
              "descriptor size");
static_assert(offsetof(BlockDescriptor, buffers) ==
              offsetof(host_side::Descriptor, buffers));
static_assert(offsetof(BlockDescriptor, frames) ==
              offsetof(host_side::Descriptor, frames));
static_assert(offsetof(BlockDescriptor, channelCounts) ==
              offsetof(host_side::Descriptor, channelCounts));
static_assert(offsetof(BlockDescriptor, bufferCount) ==
              offsetof(host_side::Descriptor, bufferCount));
static_assert(sizeof(StatusList) == sizeof(host_side::List), "status list size");
static_assert(offsetof(StatusList, count) == offsetof(host_side::List, count));
static_assert(offsetof(StatusList, items) == offsetof(host_side::List, items));

// The slot of a virtual operation, read from its member pointer as the
// Itanium C++ ABI (GCC and clang, MinGW included) lays it out: one more than
// the operation's byte offset in the table.
template <typename Class, typename Operation>
int slotOf(Operation Class::*operation) {
  struct Representation {
    std::uintptr_t pointer;
    std::ptrdiff_t adjustment;
  };
  static_assert(sizeof operation == sizeof(Representation), "an Itanium member pointer");
  Representation r;
  std::memcpy(&r, &operation, sizeof r);
  if ((r.pointer & 1) == 0) return -1;  // not a virtual operation
  return static_cast<int>((r.pointer - 1) / sizeof(void*));
}

struct Slot {
  const char* name;
  int declared;  // where the contract puts it
  int called;    // where the slot-conformance test calls it
};

void expectSlots(const std::vector<Slot>& slots) {
  for (const Slot& slot : slots) EXPECT_EQ(slot.declared, slot.called) << slot.name;
}

TEST(ContractConformance, HandlerOperationsInTheirSlots) {
  using H = link_abi::LinkHandler;
  expectSlots({
      {"Initialize", slotOf(&H::Initialize), 0},
      {"QueryA", slotOf(&H::QueryA), 1},
      {"GetTypeName", slotOf(&H::GetTypeName), 2},
      {"GetInputBitmap", slotOf(&H::GetInputBitmap), 3},
      {"GetOutputBitmap", slotOf(&H::GetOutputBitmap), 4},
      {"GetLinkColour", slotOf(&H::GetLinkColour), 5},
      {"CreateLink", slotOf(&H::CreateLink), 6},
      {"NotifyA", slotOf(&H::NotifyA), 7},
      {"NotifyB", slotOf(&H::NotifyB), 8},
      {"QueryB", slotOf(&H::QueryB), 9},
      {"FillA", slotOf(&H::FillA), 10},
      {"NotifyC", slotOf(&H::NotifyC), 11},
      {"NotifyD", slotOf(&H::NotifyD), 12},
      {"NotifyE", slotOf(&H::NotifyE), 13},
      {"GetHandlerMenuCount", slotOf(&H::GetHandlerMenuCount), 14},
      {"GetHandlerMenuText", slotOf(&H::GetHandlerMenuText), 15},
      {"RunHandlerMenuItem", slotOf(&H::RunHandlerMenuItem), 16},
      {"GetLinkMenuCount", slotOf(&H::GetLinkMenuCount), 17},
      {"GetLinkMenuText", slotOf(&H::GetLinkMenuText), 18},
      {"RunLinkMenuItem", slotOf(&H::RunLinkMenuItem), 19},
      {"TestA", slotOf(&H::TestA), 20},
      {"TestB", slotOf(&H::TestB), 21},
      {"TestC", slotOf(&H::TestC), 22},
      {"GetVersionText", slotOf(&H::GetVersionText), 23},
  });
}

TEST(ContractConformance, LinkOperationsInTheirSlots) {
  using L = link_abi::AudioLink;
  expectSlots({
      {"QueryA", slotOf(&L::QueryA), 0},
      {"MixInput", slotOf(&L::MixInput), 1},
      {"Process", slotOf(&L::Process), 2},
      {"ForwardOutput", slotOf(&L::ForwardOutput), 3},
      {"NotifyA", slotOf(&L::NotifyA), 4},
      {"TestA", slotOf(&L::TestA), 5},
      {"TestB", slotOf(&L::TestB), 6},
      {"TestC", slotOf(&L::TestC), 7},
      {"NotifyB", slotOf(&L::NotifyB), 8},
      {"NotifyC", slotOf(&L::NotifyC), 9},
      {"AttachFrameCount", slotOf(&L::AttachFrameCount), 10},
      {"RouteOutput", slotOf(&L::RouteOutput), 11},
      {"GetStatus", slotOf(&L::GetStatus), 12},
      {"SetCallback", slotOf(&L::SetCallback), 13},
  });
}

// The contract's count of each table's slots: its last operation is in the
// last of them.
TEST(ContractConformance, EveryTableHasTheSlotsTheContractCounts) {
  EXPECT_EQ(slotOf(&link_abi::LinkHandler::GetVersionText),
            link_abi::handlerSlotCount - 1);
  EXPECT_EQ(slotOf(&link_abi::AudioLink::SetCallback), link_abi::linkSlotCount - 1);
  EXPECT_EQ(slotOf(&HostServices::RegisterStatus), link_abi::hostServicesSlotCount - 1);
}

TEST(ContractConformance, RegisterStatusInTheSlotTheModuleCalls) {
  // host_side::Services puts its RegisterStatus in the last of its slots.
  constexpr int registerStatusSlot =
      sizeof(host_side::Services::slots) / sizeof(host_side::Services::slots[0]) - 1;
  EXPECT_EQ(slotOf(&HostServices::RegisterStatus), registerStatusSlot);
  EXPECT_EQ(slotOf(&HostServices::Reserved01), 0);
}

}  // namespace
