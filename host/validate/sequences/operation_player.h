// Plays a byte string as a sequence of host operations on the module: both
// tables of operations, the two menu switches, frame counts from -1 to
// INT_MAX, and host routines that write NaN, infinities, subnormals and huge
// values or rewrite the descriptor and the channel table. After every step it
// checks the module against a plain model of what each operation promises:
// samples bit for bit, every field a host can see, the texts, the status ids,
// and that nothing outside the block and the caller's buffers was written.
//
// The same player drives the validator's sequences, the fuzz target, the
// corpus replay of the test suite on every build, and the regression inputs
// found by fuzzing.
#ifndef ZELM_HOST_VALIDATE_SEQUENCES_OPERATION_PLAYER_H
#define ZELM_HOST_VALIDATE_SEQUENCES_OPERATION_PLAYER_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "host/hosting/module_loader.h"

// A block of samples the module gave the host: a link's block after
// Process (all of its samples), or what RouteOutput copied out.
struct OutputBlock {
  std::size_t step = 0;
  const char* operation = "";
  int link = 0;
  const double* samples = nullptr;
  int count = 0;
};

struct PlayOptions {
  // Run the handler menu's two message-box items, with the message boxes
  // captured and checked. Off where a message box would need a person.
  bool runMessageBoxItems = true;
  // Hand the links and handlers back to the allocator after each input, as
  // a long-running fuzzer must. Off where the module's allocator is not the
  // player's (a DLL with its own runtime).
  bool releaseObjects = true;
  // Compute the digest of everything the host saw (the corpus replay).
  bool digest = false;
  // Hold the version text to ours; else, since a module's version text is
  // its own, only to a text that stays the same from call to call.
  bool ourVersionText = true;
  // Handed every block the module gives out, as it comes; empty: none.
  std::function<void(const OutputBlock&)> output;
};

struct PlayResult {
  bool ok = true;
  std::string failure;       // the first broken promise, with the step and
                             // the operation played at it
  std::uint64_t digest = 0;  // of everything the host saw, NaNs made alike
  std::size_t steps = 0;
  // The operation, counted from 0, whose step broke the promise; -1 when it
  // broke while setting up or in the checks after the last operation.
  long failedStep = -1;
};

// Plays `data` against the module whose factory is given. Each input starts
// from new handlers and links, so an input's outcome does not depend on the
// inputs before it.
PlayResult playOperations(LinkHandlerFactory factory, const std::uint8_t* data,
                          std::size_t size, const PlayOptions& options);

#endif
