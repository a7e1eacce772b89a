/*
 * Keeps the names of the current operation and check in a shared memory page. The mapping is
 * shared across fork, so what a child process wrote last can still be read by its parent after the
 * child has died. The functions that take a record accept null and then do nothing or return an
 * empty string, so a failed mapping only costs the names.
 */
#include "host/operation_record.h"

#include <sys/mman.h>

namespace {

// Cuts a long name to leave room for the NUL: with a nameSize of 4, "abcd" would be kept as "abc".
// A null name is stored as an empty one.
void copyName(volatile char* into, const char* name) {
  std::size_t i = 0;
  if (name != nullptr)
    for (; i + 1 < OperationRecord::nameSize && name[i] != '\0'; ++i) into[i] = name[i];
  into[i] = '\0';
}

std::string readName(const volatile char* from) {
  std::string name;
  for (std::size_t i = 0; i < OperationRecord::nameSize && from[i] != '\0'; ++i)
    name += from[i];
  return name;
}

}  // namespace

OperationRecord* makeSharedOperationRecord() {
  void* page = mmap(nullptr, sizeof(OperationRecord), PROT_READ | PROT_WRITE,
                    MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (page == MAP_FAILED) return nullptr;
  auto* record = static_cast<OperationRecord*>(page);
  copyName(record->operation, "");
  copyName(record->check, "");
  return record;
}

void freeOperationRecord(OperationRecord* record) {
  if (record != nullptr) munmap(record, sizeof(OperationRecord));
}

void enterOperation(OperationRecord* record, const char* name) {
  if (record != nullptr) copyName(record->operation, name);
}

void enterCheck(OperationRecord* record, const char* name) {
  if (record != nullptr) copyName(record->check, name);
}

std::string lastOperation(const OperationRecord* record) {
  return record != nullptr ? readName(record->operation) : std::string();
}

std::string lastCheck(const OperationRecord* record) {
  return record != nullptr ? readName(record->check) : std::string();
}
