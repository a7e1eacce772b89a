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

#include <cstdint>
#include <cstring>
#include <type_traits>

// Member operations on 32-bit Windows: this in ECX, the callee pops.
#if defined(_WIN32) && defined(__i386__)
#define SLOT_CALL __attribute__((thiscall))
#define SLOT_CALL_CHECKS_STACK 1
#else
#define SLOT_CALL
#define SLOT_CALL_CHECKS_STACK 0
#endif

#if SLOT_CALL_CHECKS_STACK
// Pushes `count` words, last first, so that ESP is `misalignment` bytes past
// a 16-byte boundary at the call, puts `self` in ECX and calls `operation`.
// Returns EAX. `stackMoved` gets ESP after the return minus ESP before the
// pushes: 0 when the callee popped exactly its arguments.
extern "C" std::uint32_t callAsHost(const void* operation, void* self,
                                    const std::uint32_t* words, std::int32_t count,
                                    std::int32_t misalignment, std::int32_t* stackMoved);
#endif

struct SlotCaller {
  void* object;
  // Bytes by which the stack is off its 16-byte alignment at each call:
  // 0, 4, 8 or 12. Only 32-bit Windows honours it.
  std::int32_t misalignment = 0;

  template <typename Result, typename... Args>
  Result call(int slot, Args... args) {
    void** table = *static_cast<void***>(object);
#if SLOT_CALL_CHECKS_STACK
    return callChecked<Result>(table[slot], object, misalignment, slot, args...);
#else
    using Operation = Result(SLOT_CALL*)(void*, Args...);
    return reinterpret_cast<Operation>(table[slot])(object, args...);
#endif
  }

#if SLOT_CALL_CHECKS_STACK
  // The call itself, for an operation found by slot or by name (a plain
  // function without arguments is called alike: nothing to pop, ECX unused).
  template <typename Result, typename... Args>
  static Result callChecked(const void* operation, void* self, std::int32_t misalignment,
                            int slot, Args... args) {
    static_assert(((sizeof(Args) == 4) && ...), "the interfaces pass 32-bit words");
    static_assert(returnsInEax<Result>(), "results come back in EAX");
    const std::uint32_t words[sizeof...(Args) + 1] = {toWord(args)..., 0};
    std::int32_t moved = 0;
    const std::uint32_t eax =
        callAsHost(operation, self, words, sizeof...(Args), misalignment & 12, &moved);
    EXPECT_EQ(moved, 0) << "slot " << slot << ", declared with " << sizeof...(Args)
                        << " arguments, moved the caller's stack pointer";
    if constexpr (std::is_same<Result, bool>::value) {
      return (eax & 0xFFu) != 0;  // a bool result is AL
    } else if constexpr (!std::is_void<Result>::value) {
      Result result;
      std::memcpy(&result, &eax, sizeof result);
      return result;
    }
  }

  template <typename Result>
  static constexpr bool returnsInEax() {
    if constexpr (std::is_void<Result>::value) {
      return true;
    } else {
      return sizeof(Result) <= 4;
    }
  }

  template <typename Arg>
  static std::uint32_t toWord(Arg arg) {
    std::uint32_t word = 0;
    std::memcpy(&word, &arg, sizeof arg);
    return word;
  }
#endif
};

// The module's factory, found by name as a host finds it.
using Factory = void* (*)();
Factory loadFactory();

// Calls the factory, with the stack off its alignment as SlotCaller does.
inline void* createHandler(Factory factory, std::int32_t misalignment = 0) {
#if SLOT_CALL_CHECKS_STACK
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
