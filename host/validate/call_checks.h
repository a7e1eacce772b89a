// The "calls" group: every operation of both tables called by its slot as
// a 32-bit Windows host calls it, with the stack 0, 4, 8 and 12 bytes off
// 16-byte alignment, and the caller's stack pointer compared before and
// after each call. Off 32-bit Windows it reports itself skipped.
#ifndef ZELM_HOST_VALIDATE_CALL_CHECKS_H
#define ZELM_HOST_VALIDATE_CALL_CHECKS_H

#include <string>
#include <vector>

#include "host/validate/checks.h"

void checkCalls(link_abi::LinkHandlerFactory factory, const CheckSettings& settings,
                CheckSink& sink);
// The checks it reports, in order: each table and the copy out at each
// misalignment, skipped off 32-bit Windows.
std::vector<std::string> callChecks();

#endif
