// The groups of the highest strictness, which run for a set time
// (CheckSettings::durationMilliseconds) rather than through a fixed list.
#ifndef ZELM_HOST_VALIDATE_LONG_RUNS_H
#define ZELM_HOST_VALIDATE_LONG_RUNS_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "host/validate/checks.h"
#include "host/validate/sequences/operation_player.h"

// The "sequences" group: seeded random byte strings played by the operation
// player (host/validate/sequences/) as sequences of every operation of both
// tables, each checked step by step against the model. A failure names the
// seed, the sequence's index and the operation that broke a promise; the
// same seed plays the same sequences in the same order, so it replays.
void checkSequences(link_abi::LinkHandlerFactory factory, const CheckSettings& settings,
                    CheckSink& sink);

// The "soak" group: one link through a long run of blocks, the frame count
// varying, the switches flipping, the signal seeded noise with stretches of
// silence and of tiny values; every block's output bit for bit the
// reference filter's and finite.
void checkSoak(link_abi::LinkHandlerFactory factory, const CheckSettings& settings,
               CheckSink& sink);

// How the sequences group plays a sequence; a replay of one plays it alike.
PlayOptions sequencePlayOptions();

// One sequence played once, as `--replay` plays it in the Windows helper:
// the one verdict replaySequenceCheck, a pass, or a failure whose detail is
// the failing operation's index (-1: none) and a space before the failure.
constexpr char replaySequenceCheck[] = "replay.played";
void replayOneSequence(link_abi::LinkHandlerFactory factory,
                       const std::vector<std::uint8_t>& bytes, CheckSink& sink);

// The bytes of sequence `index` of `seed`, the same on every platform.
std::vector<std::uint8_t> sequenceBytes(std::uint32_t seed, std::uint64_t index);

#endif
