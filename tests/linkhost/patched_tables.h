// What every patched module shares: it is the sound module, loaded by the
// patched module's factory, whose handler and links are handed out with
// copies of their tables in which patch() puts the fault's own operations.
// Included once, by the one source of a patched module.
#ifndef ZELM_TESTS_LINKHOST_PATCHED_TABLES_H
#define ZELM_TESTS_LINKHOST_PATCHED_TABLES_H

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "contract/link_type_abi.h"

#ifndef _WIN32
#include <dlfcn.h>
#endif

// Member operations as a 32-bit Windows host calls them: this in ECX, the
// callee pops.
#if defined(_WIN32) && defined(__i386__)
#define ZELM_SLOT_OPERATION __attribute__((thiscall))
#else
#define ZELM_SLOT_OPERATION
#endif

namespace {

struct Table {
  const void* slots;
};

void* realHandlerSlots[link_abi::handlerSlotCount];
void* realLinkSlots[link_abi::linkSlotCount];
void* handlerSlotsCopy[link_abi::handlerSlotCount];
void* linkSlotsCopy[link_abi::linkSlotCount];
bool linkSlotsCopied = false;
link_abi::LinkHandler* realHandler = nullptr;
// Every call of the factory makes a new handler, as the contract says.
Table handlers[64];
int handlersMade = 0;

template <typename Result, typename... Arguments>
Result callReal(void* const* slots, int slot, void* self, Arguments... arguments) {
  using Operation = Result(ZELM_SLOT_OPERATION*)(void*, Arguments...);
  return reinterpret_cast<Operation>(slots[slot])(self, arguments...);
}

link_abi::AudioLink* ZELM_SLOT_OPERATION createLink(void*) {
  auto* link = callReal<link_abi::AudioLink*>(realHandlerSlots, 6, realHandler);
  if (link == nullptr) return nullptr;
  if (!linkSlotsCopied) {
    std::memcpy(realLinkSlots, *reinterpret_cast<void***>(link), sizeof realLinkSlots);
    std::memcpy(linkSlotsCopy, realLinkSlots, sizeof linkSlotsCopy);
    linkSlotsCopied = true;
  }
  *reinterpret_cast<void***>(link) = linkSlotsCopy;
  return link;
}

#ifndef _WIN32
// The sound module's factory, loaded once from SOUND_MODULE_PATH; null
// when it does not load.
link_abi::LinkHandlerFactory soundModuleFactory() {
  static const auto factory = [] {
    void* library = dlopen(SOUND_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
    return library != nullptr ? reinterpret_cast<link_abi::LinkHandlerFactory>(
                                    dlsym(library, link_abi::factoryName))
                              : nullptr;
  }();
  return factory;
}
#endif

// The patched module's factory, given the sound module's: the first call
// makes the sound handler, copies its tables and lets patch() change the
// copies; every call hands out a new handler on the patched table.
void* patchedHandler(link_abi::LinkHandlerFactory soundFactory, void (*patch)()) {
  if (realHandler == nullptr) {
    if (soundFactory == nullptr) std::abort();
    realHandler = soundFactory();
    std::memcpy(realHandlerSlots, *reinterpret_cast<void***>(realHandler),
                sizeof realHandlerSlots);
    std::memcpy(handlerSlotsCopy, realHandlerSlots, sizeof handlerSlotsCopy);
    handlerSlotsCopy[6] = reinterpret_cast<void*>(&createLink);
    // The link table is copied from the first link, before it is patched;
    // that link gets the patch as well.
    createLink(nullptr);
    patch();
  }
  if (handlersMade == 64) return nullptr;
  handlers[handlersMade].slots = handlerSlotsCopy;
  return &handlers[handlersMade++];
}

}  // namespace

#endif
