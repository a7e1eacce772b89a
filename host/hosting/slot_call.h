// Calls an object's operation by its slot in the table of virtual
// operations, as a host built with Microsoft's compiler calls it on 32-bit
// Windows: the arguments pushed as 32-bit words, the object in ECX, the
// callee popping the arguments (thiscall), and the stack only as aligned as
// such a host leaves it. The caller's stack pointer is compared before and
// after: an operation that takes another number of argument words than its
// slot has, or another convention, moves it.
//
// Off 32-bit Windows, operations use the platform's ordinary convention, in
// which the caller pops: there is nothing to compare, and none of this is
// built.
#ifndef ZELM_HOST_HOSTING_SLOT_CALL_H
#define ZELM_HOST_HOSTING_SLOT_CALL_H

#include <cstdint>
#include <cstring>
#include <type_traits>

#if defined(_WIN32) && defined(__i386__)
#define ZELM_SLOT_CALL __attribute__((thiscall))
#define ZELM_SLOT_CALL_CHECKS_STACK 1
#else
#define ZELM_SLOT_CALL
#define ZELM_SLOT_CALL_CHECKS_STACK 0
#endif

#if ZELM_SLOT_CALL_CHECKS_STACK
// Pushes `count` words, last first, so that ESP is `misalignment` bytes past
// a 16-byte boundary at the call, puts `self` in ECX and calls `operation`.
// Returns EAX. `stackMoved` gets ESP after the return minus ESP before the
// pushes: 0 when the callee popped exactly its arguments. The caller's own
// stack pointer is restored whatever the callee did.
extern "C" std::uint32_t callAsHost(const void* operation, void* self,
                                    const std::uint32_t* words, std::int32_t count,
                                    std::int32_t misalignment, std::int32_t* stackMoved);

namespace slot_call {

template <typename Result>
constexpr bool returnsInEax() {
  if constexpr (std::is_void<Result>::value) {
    return true;
  } else {
    return sizeof(Result) <= 4;
  }
}

template <typename Arg>
std::uint32_t toWord(Arg arg) {
  std::uint32_t word = 0;
  std::memcpy(&word, &arg, sizeof arg);
  return word;
}

// Calls `operation` on `self` with the stack `misalignment` bytes (0, 4, 8
// or 12) off 16; `moved` gets how far the callee moved the stack pointer.
// A plain function without arguments is called alike (ECX unused).
template <typename Result, typename... Args>
Result call(const void* operation, void* self, std::int32_t misalignment,
            std::int32_t& moved, Args... args) {
  static_assert(((sizeof(Args) == 4) && ...), "the interfaces pass 32-bit words");
  static_assert(returnsInEax<Result>(), "results come back in EAX");
  const std::uint32_t words[sizeof...(Args) + 1] = {toWord(args)..., 0};
  const std::uint32_t eax =
      callAsHost(operation, self, words, sizeof...(Args), misalignment & 12, &moved);
  if constexpr (std::is_same<Result, bool>::value) {
    return (eax & 0xFFu) != 0;  // a bool result is AL
  } else if constexpr (!std::is_void<Result>::value) {
    Result result;
    std::memcpy(&result, &eax, sizeof result);
    return result;
  } else {
    static_cast<void>(eax);
  }
}

}  // namespace slot_call
#endif

#endif
