// Calls an object's operation by its slot in the table of virtual
// operations, as a host does, with a signature the caller declares.
//
// On 32-bit Windows the call is made as a host built with Microsoft's
// compiler makes it: the arguments pushed as 32-bit words, the object in ECX,
// the callee popping the arguments (thiscall). The caller's stack pointer is
// compared before and after: an operation that takes another number of
// arguments than declared, or another convention, moves it, and the test
// fails. The call can also be made with the stack 4, 8 or 12 bytes off the
// 16-byte alignment GCC keeps, as such a host may leave it.
#ifndef ZELM_TESTS_SLOT_CALLER_H
#define ZELM_TESTS_SLOT_CALLER_H

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "host/hosting/slot_call.h"

struct SlotCaller {
  void* object;
  // Bytes by which the stack is off its 16-byte alignment at each call:
  // 0, 4, 8 or 12. Only 32-bit Windows honours it.
  std::int32_t misalignment = 0;

  template <typename Result, typename... Args>
  Result call(int slot, Args... args) {
    void** table = *static_cast<void***>(object);
#if ZELM_SLOT_CALL_CHECKS_STACK
    return callChecked<Result>(table[slot], object, misalignment, slot, args...);
#else
    using Operation = Result(ZELM_SLOT_CALL*)(void*, Args...);
    return reinterpret_cast<Operation>(table[slot])(object, args...);
#endif
  }

#if ZELM_SLOT_CALL_CHECKS_STACK
  // The call itself, for an operation found by slot or by name (a plain
  // function without arguments is called alike: nothing to pop, ECX unused).
  template <typename Result, typename... Args>
  static Result callChecked(const void* operation, void* self, std::int32_t misalignment,
                            int slot, Args... args) {
    std::int32_t moved = 0;
    if constexpr (std::is_void<Result>::value) {
      slot_call::call<void>(operation, self, misalignment, moved, args...);
      expectUnmoved(moved, slot, sizeof...(Args));
    } else {
      const Result result =
          slot_call::call<Result>(operation, self, misalignment, moved, args...);
      expectUnmoved(moved, slot, sizeof...(Args));
      return result;
    }
  }

  static void expectUnmoved(std::int32_t moved, int slot, std::size_t arguments) {
    EXPECT_EQ(moved, 0) << "slot " << slot << ", declared with " << arguments
                        << " arguments, moved the caller's stack pointer";
  }
#endif
};

// The module's factory, found by name as a host finds it.
using Factory = void* (*)();
Factory loadFactory();

// Calls the factory, with the stack off its alignment as SlotCaller does.
inline void* createHandler(Factory factory, std::int32_t misalignment = 0) {
#if ZELM_SLOT_CALL_CHECKS_STACK
  return SlotCaller::callChecked<void*>(reinterpret_cast<const void*>(factory), nullptr,
                                        misalignment, -1);
#else
  (void)misalignment;
  return factory();
#endif
}

// Frees a bitmap handle the module handed out, with the platform's call.
void releaseBitmapHandle(void* bitmap);

#endif
