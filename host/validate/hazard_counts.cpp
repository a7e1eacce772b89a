#include "host/validate/hazard_counts.h"

// A sanitizer's runtime defines the same entry points; two definitions of
// malloc in one program cannot both win.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#undef ZELM_INTERCEPT_HAZARDS
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || \
    __has_feature(memory_sanitizer)
#undef ZELM_INTERCEPT_HAZARDS
#endif
#endif

#if defined(_WIN32)
// The Windows helper patches the DLL's imports instead: import_hooks_win32.cpp.
#else

// A native module's calls are bound to linkhost's definitions by the
// dynamic linker, with nothing to do per module.
std::string whyModuleHazardsAreNotCounted(const void*) {
  return whyHazardsAreNotCounted();
}

#if !defined(ZELM_INTERCEPT_HAZARDS)

std::string whyHazardsAreNotCounted() {
  return "this linkhost is built with sanitizers, which intercept allocations, locks and "
         "sleeps themselves: run the check with a linkhost built without them";
}
bool countHazards(bool) { return false; }
HazardCounts hazardsCounted() { return {}; }

#else

#include <dlfcn.h>
#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <semaphore.h>
#include <stdarg.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);
void __libc_free(void*);
}

namespace {

// Constant-initialised and trivial, so that touching them inside malloc
// needs no allocation of their own.
thread_local bool counting = false;
thread_local HazardCounts counted;

inline void note(std::uint64_t HazardCounts::*hazard) {
  if (counting) ++(counted.*hazard);
}

// The C library's own function of that name, looked up at its first use:
// a plain atomic rather than a function-local static, whose guard may wait
// on a futex, which is itself intercepted.
template <typename Function>
Function real(std::atomic<void*>& slot, const char* name) {
  void* function = slot.load(std::memory_order_acquire);
  if (function == nullptr) {
    function = dlsym(RTLD_NEXT, name);
    slot.store(function, std::memory_order_release);
  }
  return reinterpret_cast<Function>(function);
}

#define ZELM_REAL(name)                          \
  ([] {                                          \
    static std::atomic<void*> slot{nullptr};     \
    return real<decltype(&::name)>(slot, #name); \
  }())

bool futexWaits(long operation) {
  switch (operation & FUTEX_CMD_MASK) {
    case FUTEX_WAIT:
    case FUTEX_WAIT_BITSET:
    case FUTEX_LOCK_PI:
    case FUTEX_WAIT_REQUEUE_PI:
      return true;
    default:
      return false;
  }
}

}  // namespace

bool countHazards(bool on) {
  const bool was = counting;
  counting = on;
  return was;
}

HazardCounts hazardsCounted() { return counted; }

std::string whyHazardsAreNotCounted() {
  // Looked up from the global scope, as a module's calls are bound, and
  // called through pointers the compiler cannot see through.
  using Malloc = void* (*)(size_t);
  using Free = void (*)(void*);
  using Lock = int (*)(pthread_mutex_t*);
  using Yield = int (*)();
  auto* moduleMalloc = reinterpret_cast<Malloc>(dlsym(RTLD_DEFAULT, "malloc"));
  auto* moduleFree = reinterpret_cast<Free>(dlsym(RTLD_DEFAULT, "free"));
  auto* moduleLock = reinterpret_cast<Lock>(dlsym(RTLD_DEFAULT, "pthread_mutex_lock"));
  auto* moduleUnlock =
      reinterpret_cast<Lock>(dlsym(RTLD_DEFAULT, "pthread_mutex_unlock"));
  auto* moduleYield = reinterpret_cast<Yield>(dlsym(RTLD_DEFAULT, "sched_yield"));
  if (!moduleMalloc || !moduleFree || !moduleLock || !moduleUnlock || !moduleYield)
    return "the C library's allocation, lock and yield functions are not found";
  pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
  const HazardCounts before = counted;
  const bool was = countHazards(true);
  moduleFree(moduleMalloc(16));
  moduleLock(&mutex);
  moduleUnlock(&mutex);
  moduleYield();
  countHazards(was);
  const bool seen = counted.allocations > before.allocations &&
                    counted.frees > before.frees && counted.locks > before.locks &&
                    counted.sleeps > before.sleeps;
  counted = before;
  if (!seen)
    return "a module's calls of malloc, free, pthread_mutex_lock and sched_yield do not "
           "reach linkhost's interception";
  return "";
}

// The interceptions: each counts, then hands over to the C library.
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
void* reallocarray(void* pointer, size_t count, size_t size) {
  note(&HazardCounts::allocations);
  if (size != 0 && count > size_t(-1) / size) {
    errno = ENOMEM;
    return nullptr;
  }
  return __libc_realloc(pointer, count * size);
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
  if (alignment < sizeof(void*) || (alignment & (alignment - 1)) != 0) return EINVAL;
  void* memory = __libc_memalign(alignment, size);
  if (memory == nullptr) return ENOMEM;
  *result = memory;
  return 0;
}
void free(void* pointer) {
  if (pointer != nullptr) note(&HazardCounts::frees);
  __libc_free(pointer);
}

int pthread_mutex_lock(pthread_mutex_t* mutex) {
  note(&HazardCounts::locks);
  return ZELM_REAL(pthread_mutex_lock)(mutex);
}
int pthread_mutex_trylock(pthread_mutex_t* mutex) {
  note(&HazardCounts::locks);
  return ZELM_REAL(pthread_mutex_trylock)(mutex);
}
int pthread_mutex_timedlock(pthread_mutex_t* mutex, const struct timespec* until) {
  note(&HazardCounts::locks);
  return ZELM_REAL(pthread_mutex_timedlock)(mutex, until);
}
int pthread_rwlock_rdlock(pthread_rwlock_t* lock) {
  note(&HazardCounts::locks);
  return ZELM_REAL(pthread_rwlock_rdlock)(lock);
}
int pthread_rwlock_wrlock(pthread_rwlock_t* lock) {
  note(&HazardCounts::locks);
  return ZELM_REAL(pthread_rwlock_wrlock)(lock);
}
int pthread_rwlock_tryrdlock(pthread_rwlock_t* lock) {
  note(&HazardCounts::locks);
  return ZELM_REAL(pthread_rwlock_tryrdlock)(lock);
}
int pthread_rwlock_trywrlock(pthread_rwlock_t* lock) {
  note(&HazardCounts::locks);
  return ZELM_REAL(pthread_rwlock_trywrlock)(lock);
}
int pthread_spin_lock(pthread_spinlock_t* lock) {
  note(&HazardCounts::locks);
  return ZELM_REAL(pthread_spin_lock)(lock);
}
int pthread_spin_trylock(pthread_spinlock_t* lock) {
  note(&HazardCounts::locks);
  return ZELM_REAL(pthread_spin_trylock)(lock);
}
int pthread_cond_wait(pthread_cond_t* condition, pthread_mutex_t* mutex) {
  note(&HazardCounts::locks);
  return ZELM_REAL(pthread_cond_wait)(condition, mutex);
}
int pthread_cond_timedwait(pthread_cond_t* condition, pthread_mutex_t* mutex,
                           const struct timespec* until) {
  note(&HazardCounts::locks);
  return ZELM_REAL(pthread_cond_timedwait)(condition, mutex, until);
}
int sem_wait(sem_t* semaphore) {
  note(&HazardCounts::locks);
  return ZELM_REAL(sem_wait)(semaphore);
}
int sem_trywait(sem_t* semaphore) {
  note(&HazardCounts::locks);
  return ZELM_REAL(sem_trywait)(semaphore);
}
int sem_timedwait(sem_t* semaphore, const struct timespec* until) {
  note(&HazardCounts::locks);
  return ZELM_REAL(sem_timedwait)(semaphore, until);
}
// Futex waits (std::atomic::wait, a contended guard) go through syscall.
long syscall(long number, ...) {
  va_list arguments;
  va_start(arguments, number);
  long a[6];
  for (long& argument : a) argument = va_arg(arguments, long);
  va_end(arguments);
  if (number == SYS_futex && futexWaits(a[1])) note(&HazardCounts::locks);
  return ZELM_REAL(syscall)(number, a[0], a[1], a[2], a[3], a[4], a[5]);
}

int nanosleep(const struct timespec* duration, struct timespec* remaining) {
  note(&HazardCounts::sleeps);
  return ZELM_REAL(nanosleep)(duration, remaining);
}
int clock_nanosleep(clockid_t clock, int flags, const struct timespec* duration,
                    struct timespec* remaining) {
  note(&HazardCounts::sleeps);
  return ZELM_REAL(clock_nanosleep)(clock, flags, duration, remaining);
}
int usleep(useconds_t microseconds) {
  note(&HazardCounts::sleeps);
  return ZELM_REAL(usleep)(microseconds);
}
unsigned int sleep(unsigned int seconds) {
  note(&HazardCounts::sleeps);
  return ZELM_REAL(sleep)(seconds);
}
int sched_yield() {
  note(&HazardCounts::sleeps);
  return ZELM_REAL(sched_yield)();
}

}  // extern "C"

#endif

#endif  // !_WIN32
