#include "tests/realtime/hazard_probe.h"

#include <cstdio>

std::string HazardCounts::describe() const {
  char text[160];
  std::snprintf(
      text, sizeof text,
      "%llu allocations, %llu frees, %llu locks, %llu sleeps, %llu message boxes",
      static_cast<unsigned long long>(allocations),
      static_cast<unsigned long long>(frees), static_cast<unsigned long long>(locks),
      static_cast<unsigned long long>(sleeps),
      static_cast<unsigned long long>(messageBoxes));
  return text;
}

#if !defined(ZELM_INTERCEPT_HAZARDS)

bool hazardProbeAvailable() { return false; }
HazardWatch::HazardWatch() {}
HazardWatch::~HazardWatch() {}
HazardCounts HazardWatch::counts() const { return {}; }

#else

#include <dlfcn.h>
#include <pthread.h>
#include <semaphore.h>
#include <stdarg.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include "platform/user32.h"

extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);
void __libc_free(void*);
}

namespace {

// Plain per-thread counters: constant-initialised, so touching them inside
// malloc needs no allocation of its own.
thread_local bool watching = false;
thread_local HazardCounts counted;

inline void note(std::uint64_t HazardCounts::*field) {
  if (watching) ++(counted.*field);
}

template <typename Function>
Function next(const char* name) {
  return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

void countMessageBox(void*, HWND, const char*, const char*, UINT) {
  note(&HazardCounts::messageBoxes);
}

}  // namespace

bool hazardProbeAvailable() { return true; }

HazardWatch::HazardWatch() {
  SetMessageBoxHook(&countMessageBox, nullptr);
  counted = HazardCounts{};
  watching = true;
}
HazardWatch::~HazardWatch() {
  watching = false;
  SetMessageBoxHook(nullptr, nullptr);
}
HazardCounts HazardWatch::counts() const { return counted; }

// The interceptions. Each counts, then hands over to the C library.
extern "C" {

void* malloc(size_t size) {
  note(&HazardCounts::allocations);
  return __libc_malloc(size);
}
void* calloc(size_t count, size_t size) {
  note(&HazardCounts::allocations);
  return __libc_calloc(count, size);
}
void* realloc(void* pointer, size_t size) {
  note(&HazardCounts::allocations);
  return __libc_realloc(pointer, size);
}
void* memalign(size_t alignment, size_t size) {
  note(&HazardCounts::allocations);
  return __libc_memalign(alignment, size);
}
void* aligned_alloc(size_t alignment, size_t size) {
  note(&HazardCounts::allocations);
  return __libc_memalign(alignment, size);
}
int posix_memalign(void** result, size_t alignment, size_t size) {
  note(&HazardCounts::allocations);
  *result = __libc_memalign(alignment, size);
  return *result == nullptr ? 12 /* ENOMEM */ : 0;
}
void free(void* pointer) {
  if (pointer != nullptr) note(&HazardCounts::frees);
  __libc_free(pointer);
}

int pthread_mutex_lock(pthread_mutex_t* mutex) {
  static auto real = next<int (*)(pthread_mutex_t*)>("pthread_mutex_lock");
  note(&HazardCounts::locks);
  return real(mutex);
}
int pthread_mutex_trylock(pthread_mutex_t* mutex) {
  static auto real = next<int (*)(pthread_mutex_t*)>("pthread_mutex_trylock");
  note(&HazardCounts::locks);
  return real(mutex);
}
int pthread_rwlock_rdlock(pthread_rwlock_t* lock) {
  static auto real = next<int (*)(pthread_rwlock_t*)>("pthread_rwlock_rdlock");
  note(&HazardCounts::locks);
  return real(lock);
}
int pthread_rwlock_wrlock(pthread_rwlock_t* lock) {
  static auto real = next<int (*)(pthread_rwlock_t*)>("pthread_rwlock_wrlock");
  note(&HazardCounts::locks);
  return real(lock);
}
int pthread_spin_lock(pthread_spinlock_t* lock) {
  static auto real = next<int (*)(pthread_spinlock_t*)>("pthread_spin_lock");
  note(&HazardCounts::locks);
  return real(lock);
}
int pthread_cond_wait(pthread_cond_t* condition, pthread_mutex_t* mutex) {
  static auto real =
      next<int (*)(pthread_cond_t*, pthread_mutex_t*)>("pthread_cond_wait");
  note(&HazardCounts::locks);
  return real(condition, mutex);
}
int sem_wait(sem_t* semaphore) {
  static auto real = next<int (*)(sem_t*)>("sem_wait");
  note(&HazardCounts::locks);
  return real(semaphore);
}

int nanosleep(const struct timespec* duration, struct timespec* remaining) {
  static auto real = next<int (*)(const struct timespec*, struct timespec*)>("nanosleep");
  note(&HazardCounts::sleeps);
  return real(duration, remaining);
}
int clock_nanosleep(clockid_t clock, int flags, const struct timespec* duration,
                    struct timespec* remaining) {
  static auto real =
      next<int (*)(clockid_t, int, const struct timespec*, struct timespec*)>(
          "clock_nanosleep");
  note(&HazardCounts::sleeps);
  return real(clock, flags, duration, remaining);
}
int usleep(useconds_t microseconds) {
  static auto real = next<int (*)(useconds_t)>("usleep");
  note(&HazardCounts::sleeps);
  return real(microseconds);
}
unsigned int sleep(unsigned int seconds) {
  static auto real = next<unsigned int (*)(unsigned int)>("sleep");
  note(&HazardCounts::sleeps);
  return real(seconds);
}
int sched_yield() {
  static auto real = next<int (*)()>("sched_yield");
  note(&HazardCounts::sleeps);
  return real();
}
// Futex waits (std::atomic::wait, condition variables) go through syscall.
long syscall(long number, ...) {
  static auto real = next<long (*)(long, ...)>("syscall");
  va_list arguments;
  va_start(arguments, number);
  long a[6];
  for (long& argument : a) argument = va_arg(arguments, long);
  va_end(arguments);
  if (number == SYS_futex) note(&HazardCounts::sleeps);
  return real(number, a[0], a[1], a[2], a[3], a[4], a[5]);
}

}  // extern "C"

#endif
