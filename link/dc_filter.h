// The DC-blocking filter a link applies after the host's routine:
// y[n] = (x[n] - x[n-1]) + c * y[n-1] with the contract's coefficient c
// (link_abi::dcFilterCoefficient), per channel of an interleaved block, in
// IEEE double without fused multiply-add.
//
// Two departures from the bare recurrence keep it usable on a real-time
// thread: an output or a state value that would be subnormal is 0.0 (a decay
// otherwise settles on the smallest subnormal for ever, and subnormal
// arithmetic is slow on x86), and an output that overflows saturates at the
// largest finite double. A NaN or infinity the host leaves in a block may
// spoil the rest of that block; the state is then cleared at the block's end,
// so the next finite block comes out finite.
#ifndef ZELM_LINK_DC_FILTER_H
#define ZELM_LINK_DC_FILTER_H

#include <cstdint>

// Filters `frames` frames of interleaved samples in place, `stride` samples
// a frame. Channels 0 to `filteredChannels` - 1 are filtered, each with its
// entry of `previousInput` and `previousOutput`, which carry the state from
// block to block; further channels pass unchanged. The caller keeps
// frames × stride within the block and `filteredChannels` within the state.
void runDcFilter(double* samples, std::int32_t frames, std::int32_t stride,
                 std::int32_t filteredChannels, double* previousInput,
                 double* previousOutput);

#endif
