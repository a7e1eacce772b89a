#include "host/hosting/operation_record.h"

#ifndef _WIN32
#include <sys/mman.h>
#endif

namespace {

// Byte by byte and relaxed: two threads of a process may be in operations
// at once, and a record is only read after the process has ended.
void copyName(volatile char* into, const char* name) {
  std::size_t i = 0;
  if (name != nullptr)
    for (; i + 1 < OperationRecord::nameSize && name[i] != '\0'; ++i)
      __atomic_store_n(&into[i], name[i], __ATOMIC_RELAXED);
  __atomic_store_n(&into[i], '\0', __ATOMIC_RELAXED);
}

std::string readName(const volatile char* from) {
  std::string name;
  for (std::size_t i = 0; i < OperationRecord::nameSize && from[i] != '\0'; ++i)
    name += from[i];
  return name;
}

}  // namespace

// The Windows helper marks its chain's operations too, with no record to
// mark them in: it is nobody's fork().
#ifdef _WIN32
OperationRecord* makeSharedOperationRecord() { return nullptr; }
void freeOperationRecord(OperationRecord*) {}
#else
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
#endif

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
