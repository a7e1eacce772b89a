// Windows DLLs that are the sound DLL with one fault: each loads the sound
// DLL (SOUND_MODULE_PATH), hands out its handler and links, and puts its own
// operation into one slot of a copy of their tables (FAULT names which):
//   wrong_pop        the handler's NotifyC takes three argument words where
//                    its slot has four, so it pops 12 bytes, not 16;
//   crash_17_frames  Process faults on a block of 17 frames;
//   hang_one_frame   Process never returns from a block of 1 frame;
//   allocates_in_process  Process allocates a buffer with new and frees it;
//   locks_in_process      Process enters and leaves a critical section;
//   sleeps_in_process     Process calls Sleep(0);
//   yields_by_lookup      Process calls SwitchToThread, which the DLL looked
//                         up with GetProcAddress when it was made.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "contract/link_type_abi.h"
#include "tests/linkhost/patched_tables.h"

using link_abi::AudioLink;
using link_abi::fieldsOf;

namespace {

#if FAULT_wrong_pop
void SLOT_OPERATION notifyC(void*, std::int32_t, std::int32_t, std::int32_t) {}
#elif FAULT_crash_17_frames || FAULT_hang_one_frame
#if FAULT_crash_17_frames
constexpr std::int32_t faultyFrames = 17;
#else
constexpr std::int32_t faultyFrames = 1;
#endif
void SLOT_OPERATION process(AudioLink* link) {
  const std::int32_t* frames = fieldsOf(link).frameSource;
  if (frames != nullptr && *frames == faultyFrames) {
#if FAULT_crash_17_frames
    static int* volatile nowhere = nullptr;
    *nowhere = 1;
#else
    for (;;) Sleep(INFINITE);
#endif
  }
  callReal<void>(realLinkSlots, 2, link);
}
#elif FAULT_allocates_in_process || FAULT_locks_in_process || FAULT_sleeps_in_process || \
    FAULT_yields_by_lookup
#if FAULT_locks_in_process
CRITICAL_SECTION section;
bool sectionMade = false;
#elif FAULT_yields_by_lookup
BOOL(WINAPI* yield)() = nullptr;
#endif
void SLOT_OPERATION process(AudioLink* link) {
#if FAULT_allocates_in_process
  // Kept in a volatile pointer, so the compiler cannot leave out the pair.
  double* volatile scratch = new double[64];
  delete[] scratch;
#elif FAULT_locks_in_process
  if (!sectionMade) {
    InitializeCriticalSection(&section);
    sectionMade = true;
  }
  EnterCriticalSection(&section);
  LeaveCriticalSection(&section);
#elif FAULT_sleeps_in_process
  Sleep(0);
#else
  yield();
#endif
  callReal<void>(realLinkSlots, 2, link);
}
#else
#error "FAULT names the fault"
#endif

void patch() {
#if FAULT_wrong_pop
  handlerSlotsCopy[11] = reinterpret_cast<void*>(&notifyC);
#else
  linkSlotsCopy[2] = reinterpret_cast<void*>(&process);
#endif
#if FAULT_yields_by_lookup
  yield = reinterpret_cast<BOOL(WINAPI*)()>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleA("kernel32.dll"), "SwitchToThread")));
#endif
}

}  // namespace

extern "C" __declspec(dllexport) void* CreateZelmLinkHandler() {
  static const auto soundFactory = [] {
    HMODULE library = LoadLibraryA(SOUND_MODULE_PATH);
    return library != nullptr
               ? reinterpret_cast<link_abi::LinkHandlerFactory>(reinterpret_cast<void*>(
                     GetProcAddress(library, link_abi::factoryName)))
               : nullptr;
  }();
  return patchedHandler(soundFactory, &patch);
}
