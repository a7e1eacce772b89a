// How the operation player reads an input: a byte string, an operation byte
// then its arguments, each argument a byte (an index into one of the value
// tables below, or a small number) or four bytes of a 32-bit integer.
#ifndef ZELM_HOST_VALIDATE_SEQUENCES_OPERATION_ENCODING_H
#define ZELM_HOST_VALIDATE_SEQUENCES_OPERATION_ENCODING_H

#include <cfloat>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>

enum class Operation : std::uint8_t {
#define ZELM_OPERATION(name, argumentBytes) name,
#include "host/validate/sequences/operations.def"
#undef ZELM_OPERATION
  count
};

constexpr int operationCount = int(Operation::count);

// The argument bytes that follow each operation's byte.
constexpr std::uint8_t operationArgumentBytes[operationCount] = {
#define ZELM_OPERATION(name, argumentBytes) argumentBytes,
#include "host/validate/sequences/operations.def"
#undef ZELM_OPERATION
};

constexpr Operation operationOfByte(std::uint8_t byte) {
  return Operation((byte + int(Operation::linkQueryA)) % operationCount);
}

// The input, read a byte at a time; past its end every byte reads as 0.
class Reader {
 public:
  Reader(const std::uint8_t* data, std::size_t size) : data(data), size(size) {}
  bool atEnd() const { return position >= size; }
  std::size_t bytesRead() const { return position; }
  std::uint8_t byte() { return position < size ? data[position++] : 0; }
  std::int32_t int32() {
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i) value = value << 8 | byte();
    return static_cast<std::int32_t>(value);
  }
  template <typename T, std::size_t N>
  const T& pick(const T (&table)[N]) {
    return table[byte() % N];
  }

 private:
  const std::uint8_t* data;
  std::size_t size;
  std::size_t position = 0;
};

// The value tables an argument byte picks from.
inline constexpr std::int32_t frameCounts[] = {-1,      0,       1,   255, 256, 257,
                                               INT_MAX, INT_MIN, 128, 17,  2};
inline constexpr std::int32_t menuIndices[] = {0, 1, 2, -1, INT_MAX, INT_MIN};
inline constexpr std::int32_t counterStarts[] = {0, 5, INT_MAX, -1, INT_MIN, 41};
inline constexpr std::int32_t channelTampers[] = {1000000, -5, 0,   1,       3,
                                                  10,      11, 512, INT_MAX, INT_MIN};
inline const double unusualValues[] = {0.0,       0.5,      -0.25,   NAN,     INFINITY,
                                       -INFINITY, 4.9e-324, -1e-310, DBL_MIN, DBL_MAX,
                                       -DBL_MAX,  1e308,    1e-300,  -0.0,    1.0};
inline const double noiseScales[] = {1.0, 1e-300, 1e300, 1e-308, DBL_MAX};

// A frame count a host sets: an entry of frameCounts below 200, else 0 to 55.
inline std::int32_t frameCountOfByte(std::uint8_t choice) {
  return choice < 200 ? frameCounts[choice % 11] : std::int32_t(choice) - 200;
}

// What a host routine does to the block it is handed.
enum class RoutineKind : std::uint8_t {
  leaveAsIs,
  writeFrames,       // frames × channels samples, as the descriptor says
  writeWholeBlock,   // all 512
  tamperChannels,    // then rewrite channel entry 0
  tamperDescriptor,  // then rewrite the descriptor's fields
  dropBuffer,        // then null buffer entry 0
  tamperEverything,
  count
};

struct RoutineConfig {
  RoutineKind kind = RoutineKind::leaveAsIs;
  std::uint8_t pattern = 0;  // < 15: one unusual value; else noise
  std::uint64_t seed = 1;
  std::int32_t channelTamper = 0;
  std::int32_t unusualAt = -1;  // one unusual value inside the noise, or none
};

// A routine's configuration as an input gives it: kind, pattern, seed,
// channel tamper and where the unusual value goes.
RoutineConfig readRoutineConfig(Reader& reader);

// The samples a routine writes: the same sequence on every call.
void fillPattern(const RoutineConfig& config, double* samples, std::int32_t count);

#endif
