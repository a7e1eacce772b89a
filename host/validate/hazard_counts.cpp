/*
 * Counts a thread's allocations, frees, locks, sleeps and system calls by defining the C library's
 * functions in this program and handing the calls on. countHazards switches the counting for the
 * calling thread; while it is on, note raises a counter and keeps the call's stack with the
 * current context, for hazardsCounted and hazardPlaces to read. whyHazardsAreNotCounted belongs
 * before a count: it proves that calls arrive here and readies the unwinder, but clears the places
 * kept so far. A build with sanitizers has stubs that count nothing.
 */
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
  return "this linkhost is built with sanitizers, which intercept allocations, locks, "
         "sleeps and system calls themselves: run the check with a linkhost built "
         "without them";
}
bool countHazards(bool) { return false; }
HazardCounts hazardsCounted() { return {}; }
void setHazardContext(const char*) {}
int hazardPlaces(HazardPlace*, int, std::uint64_t* dropped) {
  if (dropped != nullptr) *dropped = 0;
  return 0;
}
void forgetHazardPlaces() {}

#else

#include <dlfcn.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <semaphore.h>
#include <stdarg.h>
#include <stdio.h>
#include <sys/mman.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>
#include <unwind.h>

#include <atomic>
#include <cerrno>

#include "host/validate/hazard_place_store.h"

extern "C" {
// The C library's allocator under its own names, bound without a lookup. Looking malloc up with
// dlsym from within malloc could go round in a circle, as dlsym may allocate.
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
// Running totals of this thread: nothing here sets them back to zero, so a count over a stretch of
// code is the difference of two readings.
thread_local HazardCounts counted;
thread_local HazardPlaceStore placesSeen;
thread_local const char* context = nullptr;
// Set while a call is noted, so that what the unwinder itself calls is
// neither counted nor noted again.
thread_local bool noting = false;

struct Unwinding {
  const void* caller;  // the intercepted call's return address
  const void** frames;
  int count;
  bool reachedCaller;
};

// Called by the unwinder for one frame after another, innermost first. The frames of the
// interception itself are passed over until the address equals `caller`; from there on each is
// kept, the caller's included.
_Unwind_Reason_Code unwindStep(_Unwind_Context* step, void* argument) {
  auto& unwinding = *static_cast<Unwinding*>(argument);
  const void* address = reinterpret_cast<const void*>(_Unwind_GetIP(step));
  if (!unwinding.reachedCaller) {
    if (address != unwinding.caller) return _URC_NO_REASON;
    unwinding.reachedCaller = true;
  }
  unwinding.frames[unwinding.count++] = address;
  // An answer other than _URC_NO_REASON stops the walk. It must stop as soon as the array is full,
  // since the next step would write past its end.
  return unwinding.count == HazardPlace::maxFrames ? _URC_END_OF_STACK : _URC_NO_REASON;
}

// Counts the call and keeps its place: the frames from `caller`, the
// interception's return address, outward.
void note(std::uint64_t HazardCounts::*hazard, const char* call, const void* caller) {
  if (!counting || noting) return;
  // `hazard` is a pointer to a member, so one function serves all the counters. The count goes up
  // before the place is sought, and so does not depend on whether a place is found.
  ++(counted.*hazard);
  noting = true;
  const void* frames[HazardPlace::maxFrames] = {};
  Unwinding unwinding{caller, frames, 0, false};
  _Unwind_Backtrace(&unwindStep, &unwinding);
  // The walk never met `caller`, as when code on the way has no unwind tables: the place is then
  // that one address, not an empty stack.
  if (unwinding.count == 0) {
    frames[0] = caller;
    unwinding.count = 1;
  }
  placesSeen.add(hazard, call, context, frames, unwinding.count);
  noting = false;
}

// A macro because the return address must be taken in the interception's own body, where it is the
// spot that called it; taken inside note it would point into the interception.
#define ZELM_NOTE(hazard, call) \
  note(&HazardCounts::hazard, call, __builtin_return_address(0))

// The C library's own function of that name, looked up at its first use:
// a plain atomic rather than a function-local static, whose guard may wait
// on a futex, which is itself intercepted.
template <typename Function>
Function real(std::atomic<void*>& slot, const char* name) {
  void* function = slot.load(std::memory_order_acquire);
  if (function == nullptr) {
    // RTLD_NEXT searches past this program. The default search would find the interception itself,
    // which would then call itself without end.
    function = dlsym(RTLD_NEXT, name);
    slot.store(function, std::memory_order_release);
  }
  return reinterpret_cast<Function>(function);
}

// The lambda gives each use a slot of its own, and its null start is a constant, so the static
// needs no guard. The type comes from the function's declaration: ZELM_REAL(read) has read's own
// signature.
#define ZELM_REAL(name)                          \
  ([] {                                          \
    static std::atomic<void*> slot{nullptr};     \
    return real<decltype(&::name)>(slot, #name); \
  }())

// Whether a futex operation may put the caller to sleep. The mask takes off the flags beside the
// command: FUTEX_WAIT_PRIVATE is 128, which leaves 0, FUTEX_WAIT. A wake is not among the cases
// and gives false.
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

// Gives back the former state, so that a caller can restore it and counted stretches can nest.
// Other threads are not touched.
bool countHazards(bool on) {
  const bool was = counting;
  counting = on;
  return was;
}

HazardCounts hazardsCounted() { return counted; }

// Only the pointer is held, and each later note hands it to the store: the text must live until
// another context is set.
void setHazardContext(const char* name) { context = name; }

int hazardPlaces(HazardPlace* places, int room, std::uint64_t* dropped) {
  return placesSeen.copy(places, room, dropped);
}

void forgetHazardPlaces() { placesSeen.clear(); }

// Tries the interception out with real calls and answers with the reason it does not work, or with
// an empty string when it does. The thread's totals and counting state are afterwards as they
// were.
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
  // The unwinder finds its tables on first use, which may allocate: it is
  // done here, before anything is counted.
  const void* frames[HazardPlace::maxFrames] = {};
  // `reachedCaller` starts as true because there is no caller to look for: the first frame is kept
  // at once. The addresses themselves are not used.
  Unwinding unwinding{nullptr, frames, 0, true};
  _Unwind_Backtrace(&unwindStep, &unwinding);
  pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
  const HazardCounts before = counted;
  const bool was = countHazards(true);
  // A real block is asked for, since free counts nothing for a null pointer. Starting from zeros,
  // these calls leave allocations 1, frees 1, locks 1 and sleeps 1: the unlock is not intercepted,
  // and a yield counts as a sleep.
  moduleFree(moduleMalloc(16));
  moduleLock(&mutex);
  moduleUnlock(&mutex);
  moduleYield();
  countHazards(was);
  const bool seen = counted.allocations > before.allocations &&
                    counted.frees > before.frees && counted.locks > before.locks &&
                    counted.sleeps > before.sleeps;
  // The trial's own calls must not show up in a count that is under way. The places are not put
  // back but dropped, this thread's earlier ones too.
  counted = before;
  forgetHazardPlaces();
  if (!seen)
    return "a module's calls of malloc, free, pthread_mutex_lock and sched_yield do not "
           "reach linkhost's interception";
  return "";
}

// The interceptions: each counts, then hands over to the C library.
extern "C" {

void* malloc(size_t size) {
  ZELM_NOTE(allocations, "malloc");
  return __libc_malloc(size);
}
void* calloc(size_t count, size_t size) {
  ZELM_NOTE(allocations, "calloc");
  return __libc_calloc(count, size);
}
// One allocation whatever becomes of the block: grown in place, moved or released, the old block
// is not counted among the frees.
void* realloc(void* pointer, size_t size) {
  ZELM_NOTE(allocations, "realloc");
  return __libc_realloc(pointer, size);
}
void* reallocarray(void* pointer, size_t count, size_t size) {
  ZELM_NOTE(allocations, "reallocarray");
  // Dividing finds an overflow without causing one. With 64-bit sizes, 2^62 items of 8 bytes
  // exceed the limit of 2^61 - 1 items and are refused; the product would have wrapped to 0. A
  // size of 0 skips the division, which it would break.
  if (size != 0 && count > size_t(-1) / size) {
    errno = ENOMEM;
    return nullptr;
  }
  return __libc_realloc(pointer, count * size);
}
void* memalign(size_t alignment, size_t size) {
  ZELM_NOTE(allocations, "memalign");
  return __libc_memalign(alignment, size);
}
void* aligned_alloc(size_t alignment, size_t size) {
  ZELM_NOTE(allocations, "aligned_alloc");
  return __libc_memalign(alignment, size);
}
int posix_memalign(void** result, size_t alignment, size_t size) {
  ZELM_NOTE(allocations, "posix_memalign");
  // A power of two shares no bit with the number below it: 16 & 15 is 0, while 24 & 23 is 16 and
  // is refused. An alignment of 0 falls to the first test.
  if (alignment < sizeof(void*) || (alignment & (alignment - 1)) != 0) return EINVAL;
  void* memory = __libc_memalign(alignment, size);
  if (memory == nullptr) return ENOMEM;
  *result = memory;
  return 0;
}
void free(void* pointer) {
  // Releasing null does nothing, so it is not counted.
  if (pointer != nullptr) ZELM_NOTE(frees, "free");
  __libc_free(pointer);
}

int pthread_mutex_lock(pthread_mutex_t* mutex) {
  ZELM_NOTE(locks, "pthread_mutex_lock");
  return ZELM_REAL(pthread_mutex_lock)(mutex);
}
// Counted though it does not wait: the count is of attempts to take a lock, won or not.
int pthread_mutex_trylock(pthread_mutex_t* mutex) {
  ZELM_NOTE(locks, "pthread_mutex_trylock");
  return ZELM_REAL(pthread_mutex_trylock)(mutex);
}
int pthread_mutex_timedlock(pthread_mutex_t* mutex, const struct timespec* until) {
  ZELM_NOTE(locks, "pthread_mutex_timedlock");
  return ZELM_REAL(pthread_mutex_timedlock)(mutex, until);
}
int pthread_rwlock_rdlock(pthread_rwlock_t* lock) {
  ZELM_NOTE(locks, "pthread_rwlock_rdlock");
  return ZELM_REAL(pthread_rwlock_rdlock)(lock);
}
int pthread_rwlock_wrlock(pthread_rwlock_t* lock) {
  ZELM_NOTE(locks, "pthread_rwlock_wrlock");
  return ZELM_REAL(pthread_rwlock_wrlock)(lock);
}
int pthread_rwlock_tryrdlock(pthread_rwlock_t* lock) {
  ZELM_NOTE(locks, "pthread_rwlock_tryrdlock");
  return ZELM_REAL(pthread_rwlock_tryrdlock)(lock);
}
int pthread_rwlock_trywrlock(pthread_rwlock_t* lock) {
  ZELM_NOTE(locks, "pthread_rwlock_trywrlock");
  return ZELM_REAL(pthread_rwlock_trywrlock)(lock);
}
int pthread_spin_lock(pthread_spinlock_t* lock) {
  ZELM_NOTE(locks, "pthread_spin_lock");
  return ZELM_REAL(pthread_spin_lock)(lock);
}
int pthread_spin_trylock(pthread_spinlock_t* lock) {
  ZELM_NOTE(locks, "pthread_spin_trylock");
  return ZELM_REAL(pthread_spin_trylock)(lock);
}
// One count for the whole wait: the mutex is taken again inside the C library, without passing
// pthread_mutex_lock here.
int pthread_cond_wait(pthread_cond_t* condition, pthread_mutex_t* mutex) {
  ZELM_NOTE(locks, "pthread_cond_wait");
  return ZELM_REAL(pthread_cond_wait)(condition, mutex);
}
int pthread_cond_timedwait(pthread_cond_t* condition, pthread_mutex_t* mutex,
                           const struct timespec* until) {
  ZELM_NOTE(locks, "pthread_cond_timedwait");
  return ZELM_REAL(pthread_cond_timedwait)(condition, mutex, until);
}
int sem_wait(sem_t* semaphore) {
  ZELM_NOTE(locks, "sem_wait");
  return ZELM_REAL(sem_wait)(semaphore);
}
int sem_trywait(sem_t* semaphore) {
  ZELM_NOTE(locks, "sem_trywait");
  return ZELM_REAL(sem_trywait)(semaphore);
}
int sem_timedwait(sem_t* semaphore, const struct timespec* until) {
  ZELM_NOTE(locks, "sem_timedwait");
  return ZELM_REAL(sem_timedwait)(semaphore, until);
}
// Futex waits (std::atomic::wait, a contended guard) go through syscall.
long syscall(long number, ...) {
  va_list arguments;
  va_start(arguments, number);
  long a[6];
  // A Linux system call takes at most six arguments, so six are handed on whatever the number.
  for (long& argument : a) argument = va_arg(arguments, long);
  va_end(arguments);
  // The second argument of futex is its operation. A wait counts as a lock, another futex
  // operation as nothing, since the test below leaves out SYS_futex altogether.
  if (number == SYS_futex && futexWaits(a[1])) ZELM_NOTE(locks, "futex");
  // Asking for an id or the time is not counted either; what remains is a system call. So one call
  // raises one counter at most.
  if (number != SYS_futex && number != SYS_gettid && number != SYS_getpid &&
      number != SYS_clock_gettime && number != SYS_gettimeofday)
    ZELM_NOTE(systemCalls, "syscall");
  return ZELM_REAL(syscall)(number, a[0], a[1], a[2], a[3], a[4], a[5]);
}

int nanosleep(const struct timespec* duration, struct timespec* remaining) {
  ZELM_NOTE(sleeps, "nanosleep");
  return ZELM_REAL(nanosleep)(duration, remaining);
}
int clock_nanosleep(clockid_t clock, int flags, const struct timespec* duration,
                    struct timespec* remaining) {
  ZELM_NOTE(sleeps, "clock_nanosleep");
  return ZELM_REAL(clock_nanosleep)(clock, flags, duration, remaining);
}
int usleep(useconds_t microseconds) {
  ZELM_NOTE(sleeps, "usleep");
  return ZELM_REAL(usleep)(microseconds);
}
unsigned int sleep(unsigned int seconds) {
  ZELM_NOTE(sleeps, "sleep");
  return ZELM_REAL(sleep)(seconds);
}
int sched_yield() {
  ZELM_NOTE(sleeps, "sched_yield");
  return ZELM_REAL(sched_yield)();
}

// Files, sockets and mappings. A mode or a format comes on as given.

// Whether open's flags bring a mode: O_TMPFILE holds O_DIRECTORY's bit, so
// O_DIRECTORY alone brings none.
constexpr bool opensWithMode(int flags) {
  return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
}
int open(const char* path, int flags, ...) {
  va_list arguments;
  va_start(arguments, flags);
  // A mode that was not passed must not be read, as the language leaves that undefined. The 0
  // handed on instead has no effect, for open looks at the mode only when the flags bring one.
  const mode_t mode = opensWithMode(flags) ? va_arg(arguments, mode_t) : 0;
  va_end(arguments);
  ZELM_NOTE(systemCalls, "open");
  return ZELM_REAL(open)(path, flags, mode);
}
int open64(const char* path, int flags, ...) {
  va_list arguments;
  va_start(arguments, flags);
  const mode_t mode = opensWithMode(flags) ? va_arg(arguments, mode_t) : 0;
  va_end(arguments);
  ZELM_NOTE(systemCalls, "open64");
  return ZELM_REAL(open64)(path, flags, mode);
}
int openat(int folder, const char* path, int flags, ...) {
  va_list arguments;
  va_start(arguments, flags);
  const mode_t mode = opensWithMode(flags) ? va_arg(arguments, mode_t) : 0;
  va_end(arguments);
  ZELM_NOTE(systemCalls, "openat");
  return ZELM_REAL(openat)(folder, path, flags, mode);
}
// The 64-bit-offset names, which a module built with large files and the
// C++ library's file streams call instead.
int openat64(int folder, const char* path, int flags, ...) {
  va_list arguments;
  va_start(arguments, flags);
  const mode_t mode = opensWithMode(flags) ? va_arg(arguments, mode_t) : 0;
  va_end(arguments);
  ZELM_NOTE(systemCalls, "openat64");
  return ZELM_REAL(openat64)(folder, path, flags, mode);
}
ssize_t pread64(int descriptor, void* bytes, size_t size, off64_t at) {
  ZELM_NOTE(systemCalls, "pread64");
  return ZELM_REAL(pread64)(descriptor, bytes, size, at);
}
ssize_t pwrite64(int descriptor, const void* bytes, size_t size, off64_t at) {
  ZELM_NOTE(systemCalls, "pwrite64");
  return ZELM_REAL(pwrite64)(descriptor, bytes, size, at);
}
void* mmap64(void* address, size_t size, int protection, int flags, int descriptor,
             off64_t at) {
  ZELM_NOTE(systemCalls, "mmap64");
  return ZELM_REAL(mmap64)(address, size, protection, flags, descriptor, at);
}
FILE* fopen64(const char* path, const char* mode) {
  ZELM_NOTE(systemCalls, "fopen64");
  return ZELM_REAL(fopen64)(path, mode);
}
int creat(const char* path, mode_t mode) {
  ZELM_NOTE(systemCalls, "creat");
  return ZELM_REAL(creat)(path, mode);
}
int close(int descriptor) {
  ZELM_NOTE(systemCalls, "close");
  return ZELM_REAL(close)(descriptor);
}
ssize_t read(int descriptor, void* bytes, size_t size) {
  ZELM_NOTE(systemCalls, "read");
  return ZELM_REAL(read)(descriptor, bytes, size);
}
ssize_t write(int descriptor, const void* bytes, size_t size) {
  ZELM_NOTE(systemCalls, "write");
  return ZELM_REAL(write)(descriptor, bytes, size);
}
ssize_t pread(int descriptor, void* bytes, size_t size, off_t at) {
  ZELM_NOTE(systemCalls, "pread");
  return ZELM_REAL(pread)(descriptor, bytes, size, at);
}
ssize_t pwrite(int descriptor, const void* bytes, size_t size, off_t at) {
  ZELM_NOTE(systemCalls, "pwrite");
  return ZELM_REAL(pwrite)(descriptor, bytes, size, at);
}
ssize_t readv(int descriptor, const struct iovec* parts, int count) {
  ZELM_NOTE(systemCalls, "readv");
  return ZELM_REAL(readv)(descriptor, parts, count);
}
ssize_t writev(int descriptor, const struct iovec* parts, int count) {
  ZELM_NOTE(systemCalls, "writev");
  return ZELM_REAL(writev)(descriptor, parts, count);
}
int fsync(int descriptor) {
  ZELM_NOTE(systemCalls, "fsync");
  return ZELM_REAL(fsync)(descriptor);
}
int fdatasync(int descriptor) {
  ZELM_NOTE(systemCalls, "fdatasync");
  return ZELM_REAL(fdatasync)(descriptor);
}
// A mapping asked for directly is a system call and not an allocation. One that malloc makes for a
// large block stays inside the C library and is counted as the malloc only.
void* mmap(void* address, size_t size, int protection, int flags, int descriptor,
           off_t at) {
  ZELM_NOTE(systemCalls, "mmap");
  return ZELM_REAL(mmap)(address, size, protection, flags, descriptor, at);
}
int munmap(void* address, size_t size) {
  ZELM_NOTE(systemCalls, "munmap");
  return ZELM_REAL(munmap)(address, size);
}
int socket(int domain, int type, int protocol) {
  ZELM_NOTE(systemCalls, "socket");
  return ZELM_REAL(socket)(domain, type, protocol);
}
int connect(int descriptor, const struct sockaddr* address, socklen_t length) {
  ZELM_NOTE(systemCalls, "connect");
  return ZELM_REAL(connect)(descriptor, address, length);
}
int accept(int descriptor, struct sockaddr* address, socklen_t* length) {
  ZELM_NOTE(systemCalls, "accept");
  return ZELM_REAL(accept)(descriptor, address, length);
}
ssize_t send(int descriptor, const void* bytes, size_t size, int flags) {
  ZELM_NOTE(systemCalls, "send");
  return ZELM_REAL(send)(descriptor, bytes, size, flags);
}
ssize_t sendto(int descriptor, const void* bytes, size_t size, int flags,
               const struct sockaddr* address, socklen_t length) {
  ZELM_NOTE(systemCalls, "sendto");
  return ZELM_REAL(sendto)(descriptor, bytes, size, flags, address, length);
}
ssize_t sendmsg(int descriptor, const struct msghdr* message, int flags) {
  ZELM_NOTE(systemCalls, "sendmsg");
  return ZELM_REAL(sendmsg)(descriptor, message, flags);
}
ssize_t recv(int descriptor, void* bytes, size_t size, int flags) {
  ZELM_NOTE(systemCalls, "recv");
  return ZELM_REAL(recv)(descriptor, bytes, size, flags);
}
ssize_t recvfrom(int descriptor, void* bytes, size_t size, int flags,
                 struct sockaddr* address, socklen_t* length) {
  ZELM_NOTE(systemCalls, "recvfrom");
  return ZELM_REAL(recvfrom)(descriptor, bytes, size, flags, address, length);
}
ssize_t recvmsg(int descriptor, struct msghdr* message, int flags) {
  ZELM_NOTE(systemCalls, "recvmsg");
  return ZELM_REAL(recvmsg)(descriptor, message, flags);
}
// Counted as a system call even where it serves as a sleep: poll(nullptr, 0, 100) waits 100
// milliseconds and adds nothing to the sleeps.
int poll(struct pollfd* descriptors, nfds_t count, int milliseconds) {
  ZELM_NOTE(systemCalls, "poll");
  return ZELM_REAL(poll)(descriptors, count, milliseconds);
}
int select(int count, fd_set* reading, fd_set* writing, fd_set* failing,
           struct timeval* timeout) {
  ZELM_NOTE(systemCalls, "select");
  return ZELM_REAL(select)(count, reading, writing, failing, timeout);
}

// The C library's streams reach the system through its own internal
// calls, which pass no interception: they are counted as they are called.
FILE* fopen(const char* path, const char* mode) {
  ZELM_NOTE(systemCalls, "fopen");
  return ZELM_REAL(fopen)(path, mode);
}
// Counted even when the stream's buffer already holds the items and the system is not reached.
size_t fread(void* items, size_t size, size_t count, FILE* stream) {
  ZELM_NOTE(systemCalls, "fread");
  return ZELM_REAL(fread)(items, size, count, stream);
}
size_t fwrite(const void* items, size_t size, size_t count, FILE* stream) {
  ZELM_NOTE(systemCalls, "fwrite");
  return ZELM_REAL(fwrite)(items, size, count, stream);
}
int fputs(const char* text, FILE* stream) {
  ZELM_NOTE(systemCalls, "fputs");
  return ZELM_REAL(fputs)(text, stream);
}
int puts(const char* text) {
  ZELM_NOTE(systemCalls, "puts");
  return ZELM_REAL(puts)(text);
}
int fflush(FILE* stream) {
  ZELM_NOTE(systemCalls, "fflush");
  return ZELM_REAL(fflush)(stream);
}
int vfprintf(FILE* stream, const char* format, va_list arguments) {
  ZELM_NOTE(systemCalls, "vfprintf");
  return ZELM_REAL(vfprintf)(stream, format, arguments);
}
int vprintf(const char* format, va_list arguments) {
  ZELM_NOTE(systemCalls, "vprintf");
  return ZELM_REAL(vfprintf)(stdout, format, arguments);
}
int fprintf(FILE* stream, const char* format, ...) {
  ZELM_NOTE(systemCalls, "fprintf");
  va_list arguments;
  va_start(arguments, format);
  // Variable arguments cannot be passed on to another `...` function, only as a va_list, hence
  // vfprintf. It is the C library's: the vfprintf above would count the same print a second time.
  const int written = ZELM_REAL(vfprintf)(stream, format, arguments);
  va_end(arguments);
  return written;
}
int printf(const char* format, ...) {
  ZELM_NOTE(systemCalls, "printf");
  va_list arguments;
  va_start(arguments, format);
  const int written = ZELM_REAL(vfprintf)(stdout, format, arguments);
  // va_end has to come before the return, so the result waits in `written`.
  va_end(arguments);
  return written;
}

}  // extern "C"

#endif

#endif  // !_WIN32
