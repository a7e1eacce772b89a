/*
 * Turns input bytes into a routine's configuration and that configuration into samples, so that
 * the player's routine and the model can write the same block from one RoutineConfig.
 */
#include "host/validate/sequences/operation_encoding.h"

namespace {

std::uint64_t nextNoise(std::uint64_t& state) {
  state ^= state << 13;
  state ^= state >> 7;
  state ^= state << 17;
  return state;
}

}  // namespace

RoutineConfig readRoutineConfig(Reader& reader) {
  RoutineConfig config;
  config.kind = RoutineKind(reader.byte() % std::uint8_t(RoutineKind::count));
  config.pattern = reader.byte() % 20;
  config.seed = std::uint64_t(std::uint32_t(reader.int32())) << 16 | 0x9E37;
  config.channelTamper = reader.pick(channelTampers);
  const std::uint8_t at = reader.byte();
  config.unusualAt = at < 128 ? at * 4 : -1;
  return config;
}

void fillPattern(const RoutineConfig& config, double* samples, std::int32_t count) {
  const std::size_t unusualCount = sizeof unusualValues / sizeof unusualValues[0];
  if (config.pattern < unusualCount) {
    for (std::int32_t i = 0; i < count; ++i) samples[i] = unusualValues[config.pattern];
    return;
  }
  // An xorshift state of zero would stay zero, hence the set bit.
  std::uint64_t state = config.seed | 1;
  // Patterns 15 to 19 get here: 18 takes scale 1e-308 and, below, the unusual value NAN.
  const double scale = noiseScales[config.pattern % 5];
  for (std::int32_t i = 0; i < count; ++i)
    samples[i] =
        (double(nextNoise(state) >> 11) / double(1ull << 53) * 2.0 - 1.0) * scale;
  if (config.unusualAt >= 0 && config.unusualAt < count)
    samples[config.unusualAt] = unusualValues[config.pattern % unusualCount];
}
