// The real-time rules of the audio thread: no allocation, lock, sleep, I/O
// or other system call in a link's block operations.
#ifndef ZELM_HOST_VALIDATE_REALTIME_CHECKS_H
#define ZELM_HOST_VALIDATE_REALTIME_CHECKS_H

#include <string>
#include <vector>

#include "host/validate/checks.h"

// The "realtime" group: blocks of a small chain of links, every block
// operation counted on the audio thread (hazard_counts.h); skipped, with
// the reason, where the calls are not intercepted.
void checkRealtime(link_abi::LinkHandlerFactory factory, const CheckSettings& settings,
                   CheckSink& sink);
// The checks it reports, in order: one per hazard.
std::vector<std::string> realtimeChecks();

#endif
