// Where a process that hosts a module is, for the process that started it
// to read after it ended, however it ended: the module may exit, exec or be
// killed in the middle of an operation, and then this page is all that is
// left of what it was doing. The page is shared across fork(): make it
// before the child starts. Writing it is a few plain stores, with no call
// into the system, so it may be done around every call into a module, on
// the audio path and from a signal handler alike.
#ifndef ZELM_HOST_HOSTING_OPERATION_RECORD_H
#define ZELM_HOST_HOSTING_OPERATION_RECORD_H

#include <cstddef>
#include <string>

struct OperationRecord {
  static constexpr std::size_t nameSize = 96;
  // A NUL-terminated name such as "AudioLink::Process", or empty: none yet.
  volatile char operation[nameSize];
  // The check that was running, for the validator; empty elsewhere.
  volatile char check[nameSize];
};

// A cleared record in a page shared with the children forked after it, or
// null when no such page can be had. freeOperationRecord returns it.
OperationRecord* makeSharedOperationRecord();
void freeOperationRecord(OperationRecord* record);

// Both copy at most nameSize - 1 bytes of `name`; null `record` does nothing.
void enterOperation(OperationRecord* record, const char* name);
void enterCheck(OperationRecord* record, const char* name);

// What the record says, read by the parent once the child has ended.
std::string lastOperation(const OperationRecord* record);
std::string lastCheck(const OperationRecord* record);

#endif
