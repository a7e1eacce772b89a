// Calls an object's operation by its slot in the table of virtual
// operations, as a host does, with a signature the caller declares.
#ifndef ZELM_TESTS_SLOT_CALLER_H
#define ZELM_TESTS_SLOT_CALLER_H

#include <cstdint>

// Member operations on 32-bit Windows: this in ECX, the callee pops.
#if defined(_WIN32) && defined(__i386__)
#define SLOT_CALL __attribute__((thiscall))
#else
#define SLOT_CALL
#endif

struct SlotCaller {
  void* object;

  template <typename Result, typename... Args>
  Result call(int slot, Args... args) {
    using Operation = Result(SLOT_CALL*)(void*, Args...);
    void** table = *static_cast<void***>(object);
    return reinterpret_cast<Operation>(table[slot])(object, args...);
  }
};

// The module's factory, found by name as a host finds it.
using Factory = void* (*)();
Factory loadFactory();

// Frees a bitmap handle the module handed out, with the platform's call.
void releaseBitmap(void* bitmap);

#endif
