// A DLL's allocations, locks, sleeps and I/O, counted in the Windows helper by
// patching the DLL's import address table: every slot through which the DLL
// calls one of the C runtime's or the system's functions of interest is
// swapped for a wrapper that counts, then calls the function the slot held.
// GetProcAddress is patched too, and hands out the wrapper for a function
// of interest the DLL looks up by name.
//
// Only the thread that switched counting on counts, so one thread counts at
// a time. The counts are the helper's alone: only the DLL's slots are
// patched, so the helper's own calls are never counted.
//
// The same patching guards every module the helper hosts against message
// boxes, ending the process and hiding its crashes (import_hooks_win32.h).
#include "host/validate/import_hooks_win32.h"

#include <tlhelp32.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

#include "host/hosting/windows_text.h"
#include "host/validate/hazard_counts.h"
#include "host/validate/hazard_place_store.h"

namespace {

// Each hook pairs a wrapper with the original it stands in for, and one table of hooks serves both
// uses: counting in a single DLL and guarding in the modules the helper has loaded. Patching binds
// the original, then puts the wrapper in the import slot; from then on a call enters the wrapper,
// which tallies, reports or answers it and, for most functions, goes on to the original. The
// tallies are plain variables shared by the process, guarded by the thread id held here. Patching
// a DLL for counting ends with a probe call that empties the kept places, so it has to come before
// measuring.
std::atomic<DWORD> countingThread{0};  // 0 when no thread counts
// Written by the counting thread alone.
HazardCounts counted;
// One store for the whole process, not one for each thread: a thread reaches add() only when its
// id is the one in countingThread.
HazardPlaceStore placesSeen;
// Kept and compared as a pointer, so the text given to setHazardContext() has to outlive the
// places recorded with it.
const char* context = nullptr;

// Relaxed order is enough, because countHazards() stores nothing but the calling thread's own id
// or 0: a thread that finds its own id here put it there itself. No running thread has the id 0.
inline bool thisThreadCounts() {
  return countingThread.load(std::memory_order_relaxed) == GetCurrentThreadId();
}
// `caller` is the wrapper's return address: the DLL's code that called
// through the slot.
inline void note(std::uint64_t HazardCounts::*hazard, const char* call,
                 const void* caller) {
  // Other threads call through the same patched slots at the same time, and neither the totals nor
  // the store is atomic, so this test has to come before both are touched.
  if (!thisThreadCounts()) return;
  ++(counted.*hazard);
  // One frame is recorded, the return address, without walking the stack. Two calls of malloc from
  // different lines of the DLL are therefore two places, while a loop around one call is one place
  // with a growing `times`.
  placesSeen.add(hazard, call, context, &caller, 1);
}
// Freeing null gives nothing back to a heap, so it raises no count; the wrapper still passes the
// call on.
inline void noteFree(const void* pointer, const char* call, const void* caller) {
  if (pointer != nullptr) note(&HazardCounts::frees, call, caller);
}

// Pointers to members serve as the kinds of hazard: `counted.*lock` is counted.locks, and the same
// value keeps places of different kinds apart in the store.
constexpr auto allocation = &HazardCounts::allocations;
constexpr auto lock = &HazardCounts::locks;
constexpr auto sleep = &HazardCounts::sleeps;
constexpr auto io = &HazardCounts::systemCalls;

// Where a function of interest comes from: the C runtime, the system
// (kernel32 and its parts, ntdll), or the user interface (user32).
enum class Family { crt, system, user };

// What a hook is for: counting, in the DLL that holds the factory, or
// guarding, in every module the helper hosts.
enum Purpose { counts = 1, guards = 2 };

// A row is found by name and family together, and `purposes` is a mask of Purpose bits, so one row
// can serve both. `original` points to a variable outside the row so that the wrapper can reach it
// directly, without searching the table on each call.
struct Hook {
  // The name as the DLL exports it and import tables spell it. For the C++ operators that is the
  // mangled name, while the places carry the readable label the wrapper was given.
  const char* name;
  Family family;
  void* wrapper;
  std::atomic<void*>* original;  // the function the first patched slot held
  int purposes;
};

// Gives null until bindOriginal() or the probe's fallback has stored a function. A wrapper reached
// through a patched slot finds it set, because the slot is written after the binding.
template <typename Function>
Function originalOf(std::atomic<void*>& original) {
  return reinterpret_cast<Function>(original.load(std::memory_order_acquire));
}

// A wrapper `counting_ID` for the function of that convention and type,
// which does COUNT (with the call's name and its caller at hand), then
// calls the original with the same arguments.
#define ZELM_NAMED_HOOK(CONVENTION, ID, NAME, COUNT, RESULT, PARAMETERS, ARGUMENTS) \
  std::atomic<void*> original_##ID{nullptr};                                        \
  RESULT CONVENTION counting_##ID PARAMETERS {                                      \
    const char* const call = NAME;                                                  \
    const void* const caller = __builtin_return_address(0);                         \
    COUNT;                                                                          \
    using Function = RESULT(CONVENTION*) PARAMETERS;                                \
    return originalOf<Function>(original_##ID) ARGUMENTS;                           \
  }
// For functions whose label is their own identifier: Sleep is recorded as "Sleep". COUNT is pasted
// into the wrapper's body, so it can use `call`, `caller` and the parameter names; the pointer
// handed to noteFree() has to be spelled as in PARAMETERS.
#define ZELM_HOOK(CONVENTION, ID, COUNT, RESULT, PARAMETERS, ARGUMENTS) \
  ZELM_NAMED_HOOK(CONVENTION, ID, #ID, COUNT, RESULT, PARAMETERS, ARGUMENTS)

// The C runtime's (cdecl).
ZELM_HOOK(__cdecl, malloc, note(allocation, call, caller), void*, (size_t size), (size))
ZELM_HOOK(__cdecl, calloc, note(allocation, call, caller), void*,
          (size_t count, size_t size), (count, size))
ZELM_HOOK(__cdecl, realloc, note(allocation, call, caller), void*,
          (void* pointer, size_t size), (pointer, size))
ZELM_HOOK(__cdecl, free, noteFree(pointer, call, caller), void, (void* pointer),
          (pointer))
ZELM_HOOK(__cdecl, _aligned_malloc, note(allocation, call, caller), void*,
          (size_t size, size_t alignment), (size, alignment))
ZELM_HOOK(__cdecl, _aligned_realloc, note(allocation, call, caller), void*,
          (void* pointer, size_t size, size_t alignment), (pointer, size, alignment))
ZELM_HOOK(__cdecl, _aligned_free, noteFree(pointer, call, caller), void, (void* pointer),
          (pointer))
ZELM_HOOK(__cdecl, _strdup, note(allocation, call, caller), char*, (const char* text),
          (text))
ZELM_HOOK(__cdecl, _wcsdup, note(allocation, call, caller), wchar_t*,
          (const wchar_t* text), (text))
// operator new, delete, new[] and delete[] as a C runtime exports them.
ZELM_NAMED_HOOK(__cdecl, new, "operator new", note(allocation, call, caller), void*,
                (size_t size), (size))
ZELM_NAMED_HOOK(__cdecl, delete, "operator delete", noteFree(pointer, call, caller), void,
                (void* pointer), (pointer))
ZELM_NAMED_HOOK(__cdecl, newArray, "operator new[]", note(allocation, call, caller),
                void*, (size_t size), (size))
ZELM_NAMED_HOOK(__cdecl, deleteArray, "operator delete[]",
                noteFree(pointer, call, caller), void, (void* pointer), (pointer))
// The C runtime's own lock, which its stream functions take.
ZELM_HOOK(__cdecl, _lock, note(lock, call, caller), void, (int which), (which))

// The system's (stdcall).
ZELM_HOOK(WINAPI, HeapAlloc, note(allocation, call, caller), LPVOID,
          (HANDLE heap, DWORD flags, SIZE_T size), (heap, flags, size))
ZELM_HOOK(WINAPI, HeapReAlloc, note(allocation, call, caller), LPVOID,
          (HANDLE heap, DWORD flags, LPVOID pointer, SIZE_T size),
          (heap, flags, pointer, size))
ZELM_HOOK(WINAPI, HeapFree, noteFree(pointer, call, caller), BOOL,
          (HANDLE heap, DWORD flags, LPVOID pointer), (heap, flags, pointer))
ZELM_HOOK(WINAPI, RtlAllocateHeap, note(allocation, call, caller), PVOID,
          (PVOID heap, ULONG flags, SIZE_T size), (heap, flags, size))
ZELM_HOOK(WINAPI, RtlReAllocateHeap, note(allocation, call, caller), PVOID,
          (PVOID heap, ULONG flags, PVOID pointer, SIZE_T size),
          (heap, flags, pointer, size))
ZELM_HOOK(WINAPI, RtlFreeHeap, noteFree(pointer, call, caller), BOOLEAN,
          (PVOID heap, ULONG flags, PVOID pointer), (heap, flags, pointer))
ZELM_HOOK(WINAPI, LocalAlloc, note(allocation, call, caller), HLOCAL,
          (UINT flags, SIZE_T size), (flags, size))
ZELM_HOOK(WINAPI, LocalReAlloc, note(allocation, call, caller), HLOCAL,
          (HLOCAL memory, SIZE_T size, UINT flags), (memory, size, flags))
ZELM_HOOK(WINAPI, LocalFree, noteFree(memory, call, caller), HLOCAL, (HLOCAL memory),
          (memory))
ZELM_HOOK(WINAPI, GlobalAlloc, note(allocation, call, caller), HGLOBAL,
          (UINT flags, SIZE_T size), (flags, size))
ZELM_HOOK(WINAPI, GlobalReAlloc, note(allocation, call, caller), HGLOBAL,
          (HGLOBAL memory, SIZE_T size, UINT flags), (memory, size, flags))
ZELM_HOOK(WINAPI, GlobalFree, noteFree(memory, call, caller), HGLOBAL, (HGLOBAL memory),
          (memory))
ZELM_HOOK(WINAPI, VirtualAlloc, note(allocation, call, caller), LPVOID,
          (LPVOID address, SIZE_T size, DWORD type, DWORD protection),
          (address, size, type, protection))
ZELM_HOOK(WINAPI, VirtualFree, noteFree(address, call, caller), BOOL,
          (LPVOID address, SIZE_T size, DWORD type), (address, size, type))

ZELM_HOOK(WINAPI, EnterCriticalSection, note(lock, call, caller), void,
          (LPCRITICAL_SECTION section), (section))
ZELM_HOOK(WINAPI, TryEnterCriticalSection, note(lock, call, caller), BOOL,
          (LPCRITICAL_SECTION section), (section))
ZELM_HOOK(WINAPI, RtlEnterCriticalSection, note(lock, call, caller), LONG,
          (PVOID section), (section))
ZELM_HOOK(WINAPI, RtlTryEnterCriticalSection, note(lock, call, caller), BOOLEAN,
          (PVOID section), (section))
ZELM_HOOK(WINAPI, AcquireSRWLockExclusive, note(lock, call, caller), void,
          (PSRWLOCK srwLock), (srwLock))
ZELM_HOOK(WINAPI, AcquireSRWLockShared, note(lock, call, caller), void,
          (PSRWLOCK srwLock), (srwLock))
ZELM_HOOK(WINAPI, TryAcquireSRWLockExclusive, note(lock, call, caller), BOOLEAN,
          (PSRWLOCK srwLock), (srwLock))
ZELM_HOOK(WINAPI, TryAcquireSRWLockShared, note(lock, call, caller), BOOLEAN,
          (PSRWLOCK srwLock), (srwLock))
ZELM_HOOK(WINAPI, RtlAcquireSRWLockExclusive, note(lock, call, caller), void,
          (PVOID srwLock), (srwLock))
ZELM_HOOK(WINAPI, RtlAcquireSRWLockShared, note(lock, call, caller), void,
          (PVOID srwLock), (srwLock))
ZELM_HOOK(WINAPI, SleepConditionVariableCS, note(lock, call, caller), BOOL,
          (PCONDITION_VARIABLE condition, PCRITICAL_SECTION section, DWORD milliseconds),
          (condition, section, milliseconds))
ZELM_HOOK(WINAPI, SleepConditionVariableSRW, note(lock, call, caller), BOOL,
          (PCONDITION_VARIABLE condition, PSRWLOCK srwLock, DWORD milliseconds,
           ULONG flags),
          (condition, srwLock, milliseconds, flags))
ZELM_HOOK(WINAPI, WaitForSingleObject, note(lock, call, caller), DWORD,
          (HANDLE object, DWORD milliseconds), (object, milliseconds))
ZELM_HOOK(WINAPI, WaitForSingleObjectEx, note(lock, call, caller), DWORD,
          (HANDLE object, DWORD milliseconds, BOOL alertable),
          (object, milliseconds, alertable))
ZELM_HOOK(WINAPI, WaitForMultipleObjects, note(lock, call, caller), DWORD,
          (DWORD count, const HANDLE* objects, BOOL all, DWORD milliseconds),
          (count, objects, all, milliseconds))
ZELM_HOOK(WINAPI, WaitForMultipleObjectsEx, note(lock, call, caller), DWORD,
          (DWORD count, const HANDLE* objects, BOOL all, DWORD milliseconds,
           BOOL alertable),
          (count, objects, all, milliseconds, alertable))
ZELM_HOOK(WINAPI, NtWaitForSingleObject, note(lock, call, caller), LONG,
          (HANDLE object, BOOLEAN alertable, PLARGE_INTEGER timeout),
          (object, alertable, timeout))
ZELM_HOOK(WINAPI, CreateMutexA, note(lock, call, caller), HANDLE,
          (LPSECURITY_ATTRIBUTES attributes, BOOL owned, LPCSTR name),
          (attributes, owned, name))
ZELM_HOOK(WINAPI, CreateMutexW, note(lock, call, caller), HANDLE,
          (LPSECURITY_ATTRIBUTES attributes, BOOL owned, LPCWSTR name),
          (attributes, owned, name))
ZELM_HOOK(WINAPI, CreateMutexExA, note(lock, call, caller), HANDLE,
          (LPSECURITY_ATTRIBUTES attributes, LPCSTR name, DWORD flags, DWORD access),
          (attributes, name, flags, access))
ZELM_HOOK(WINAPI, CreateMutexExW, note(lock, call, caller), HANDLE,
          (LPSECURITY_ATTRIBUTES attributes, LPCWSTR name, DWORD flags, DWORD access),
          (attributes, name, flags, access))
ZELM_HOOK(WINAPI, ReleaseMutex, note(lock, call, caller), BOOL, (HANDLE mutex), (mutex))

ZELM_HOOK(WINAPI, Sleep, note(sleep, call, caller), void, (DWORD milliseconds),
          (milliseconds))
ZELM_HOOK(WINAPI, SleepEx, note(sleep, call, caller), DWORD,
          (DWORD milliseconds, BOOL alertable), (milliseconds, alertable))
ZELM_HOOK(WINAPI, SwitchToThread, note(sleep, call, caller), BOOL, (), ())
ZELM_HOOK(WINAPI, NtDelayExecution, note(sleep, call, caller), LONG,
          (BOOLEAN alertable, PLARGE_INTEGER interval), (alertable, interval))
ZELM_HOOK(WINAPI, NtYieldExecution, note(sleep, call, caller), LONG, (), ())

// Files, consoles, mappings and devices, and the C runtime's streams and
// descriptors on top of them.
ZELM_HOOK(WINAPI, CreateFileA, note(io, call, caller), HANDLE,
          (LPCSTR name, DWORD access, DWORD sharing, LPSECURITY_ATTRIBUTES attributes,
           DWORD disposition, DWORD flags, HANDLE model),
          (name, access, sharing, attributes, disposition, flags, model))
ZELM_HOOK(WINAPI, CreateFileW, note(io, call, caller), HANDLE,
          (LPCWSTR name, DWORD access, DWORD sharing, LPSECURITY_ATTRIBUTES attributes,
           DWORD disposition, DWORD flags, HANDLE model),
          (name, access, sharing, attributes, disposition, flags, model))
ZELM_HOOK(WINAPI, WriteFile, note(io, call, caller), BOOL,
          (HANDLE file, LPCVOID bytes, DWORD size, LPDWORD written,
           LPOVERLAPPED overlapped),
          (file, bytes, size, written, overlapped))
ZELM_HOOK(WINAPI, ReadFile, note(io, call, caller), BOOL,
          (HANDLE file, LPVOID bytes, DWORD size, LPDWORD read, LPOVERLAPPED overlapped),
          (file, bytes, size, read, overlapped))
ZELM_HOOK(WINAPI, WriteFileEx, note(io, call, caller), BOOL,
          (HANDLE file, LPCVOID bytes, DWORD size, LPOVERLAPPED overlapped,
           LPOVERLAPPED_COMPLETION_ROUTINE done),
          (file, bytes, size, overlapped, done))
ZELM_HOOK(WINAPI, ReadFileEx, note(io, call, caller), BOOL,
          (HANDLE file, LPVOID bytes, DWORD size, LPOVERLAPPED overlapped,
           LPOVERLAPPED_COMPLETION_ROUTINE done),
          (file, bytes, size, overlapped, done))
ZELM_HOOK(WINAPI, FlushFileBuffers, note(io, call, caller), BOOL, (HANDLE file), (file))
ZELM_HOOK(WINAPI, WriteConsoleA, note(io, call, caller), BOOL,
          (HANDLE console, const VOID* text, DWORD length, LPDWORD written,
           LPVOID reserved),
          (console, text, length, written, reserved))
ZELM_HOOK(WINAPI, WriteConsoleW, note(io, call, caller), BOOL,
          (HANDLE console, const VOID* text, DWORD length, LPDWORD written,
           LPVOID reserved),
          (console, text, length, written, reserved))
ZELM_HOOK(WINAPI, DeviceIoControl, note(io, call, caller), BOOL,
          (HANDLE device, DWORD code, LPVOID in, DWORD inSize, LPVOID out, DWORD outSize,
           LPDWORD returned, LPOVERLAPPED overlapped),
          (device, code, in, inSize, out, outSize, returned, overlapped))
ZELM_HOOK(WINAPI, CreateFileMappingA, note(io, call, caller), HANDLE,
          (HANDLE file, LPSECURITY_ATTRIBUTES attributes, DWORD protection,
           DWORD sizeHigh, DWORD sizeLow, LPCSTR name),
          (file, attributes, protection, sizeHigh, sizeLow, name))
ZELM_HOOK(WINAPI, CreateFileMappingW, note(io, call, caller), HANDLE,
          (HANDLE file, LPSECURITY_ATTRIBUTES attributes, DWORD protection,
           DWORD sizeHigh, DWORD sizeLow, LPCWSTR name),
          (file, attributes, protection, sizeHigh, sizeLow, name))
ZELM_HOOK(WINAPI, MapViewOfFile, note(io, call, caller), LPVOID,
          (HANDLE mapping, DWORD access, DWORD offsetHigh, DWORD offsetLow, SIZE_T size),
          (mapping, access, offsetHigh, offsetLow, size))
ZELM_HOOK(__cdecl, fopen, note(io, call, caller), FILE*,
          (const char* name, const char* mode), (name, mode))
ZELM_HOOK(__cdecl, fwrite, note(io, call, caller), size_t,
          (const void* items, size_t size, size_t count, FILE* stream),
          (items, size, count, stream))
ZELM_HOOK(__cdecl, fread, note(io, call, caller), size_t,
          (void* items, size_t size, size_t count, FILE* stream),
          (items, size, count, stream))
ZELM_HOOK(__cdecl, fputs, note(io, call, caller), int, (const char* text, FILE* stream),
          (text, stream))
ZELM_HOOK(__cdecl, fputc, note(io, call, caller), int, (int c, FILE* stream), (c, stream))
ZELM_HOOK(__cdecl, puts, note(io, call, caller), int, (const char* text), (text))
ZELM_HOOK(__cdecl, fflush, note(io, call, caller), int, (FILE * stream), (stream))
ZELM_HOOK(__cdecl, _write, note(io, call, caller), int,
          (int descriptor, const void* bytes, unsigned int size),
          (descriptor, bytes, size))
ZELM_HOOK(__cdecl, _read, note(io, call, caller), int,
          (int descriptor, void* bytes, unsigned int size), (descriptor, bytes, size))

// ---- the guards

std::atomic<MessageBoxAnswer> boxAnswer{nullptr};
// Handed to the handler unchanged. It belongs with boxAnswer, but the two are separate atomics, so
// answerMessageBoxesWith() stores them in a set order.
std::atomic<void*> boxAnswerUser{nullptr};
// Null until reportProcessEndingWith() is called; until then the calls that end the process pass
// through to their originals.
std::atomic<ProcessEndingReport> endingReport{nullptr};
// What the module would have installed; the helper's own filter stays.
std::atomic<LPTOP_LEVEL_EXCEPTION_FILTER> modulesFilter{nullptr};

// A box's text or caption; a null one shows as "(null)", as Windows shows it.
std::string boxText(LPCWSTR wide) {
  return wide == nullptr ? "(null)" : utf8FromWide(wide);
}

// The message box wrappers all end here. The handler is loaded once into a local, so one that is
// taken away between the test and the call cannot turn into a call through null. With no handler
// the module gets IDOK at once and nothing appears on screen.
int answer(HWND owner, const std::string& text, const std::string& caption, UINT type) {
  const MessageBoxAnswer current = boxAnswer.load();
  return current != nullptr ? current(boxAnswerUser.load(), owner, text, caption, type)
                            : IDOK;
}

// A std::string cannot be built from a null pointer, so null is replaced before the conversion.
// Other text is passed on byte for byte, whereas the wide variant converts to UTF-8.
int WINAPI guarding_MessageBoxA(HWND owner, LPCSTR text, LPCSTR caption, UINT type) {
  return answer(owner, text != nullptr ? text : "(null)",
                caption != nullptr ? caption : "(null)", type);
}
int WINAPI guarding_MessageBoxW(HWND owner, LPCWSTR text, LPCWSTR caption, UINT type) {
  return answer(owner, boxText(text), boxText(caption), type);
}
// The unnamed last parameter, the language, changes nothing as no box is drawn, but it has to stay
// in the signature: under stdcall the called function takes its arguments off the stack, so
// leaving it out would unbalance the caller's stack.
int WINAPI guarding_MessageBoxExA(HWND owner, LPCSTR text, LPCSTR caption, UINT type,
                                  WORD) {
  return guarding_MessageBoxA(owner, text, caption, type);
}
int WINAPI guarding_MessageBoxExW(HWND owner, LPCWSTR text, LPCWSTR caption, UINT type,
                                  WORD) {
  return guarding_MessageBoxW(owner, text, caption, type);
}

// The file name of the module that holds `code`.
std::string moduleNameAt(const void* code) {
  HMODULE module = nullptr;
  char path[MAX_PATH] = {};
  // The first flag makes the second argument an address inside the module instead of a name; the
  // other leaves the module's reference count as it was, so there is nothing to release
  // afterwards.
  if (!GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                              GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                          static_cast<LPCSTR>(code), &module) ||
      GetModuleFileNameA(module, path, sizeof path) == 0)
    return "an unknown module";
  const char* name = path;
  // Each separator moves the start on, so the part after the last one is left:
  // C:\plugins\synth.dll gives synth.dll. A path without separators is kept whole.
  for (const char* c = path; *c != '\0'; ++c)
    if (*c == '\\' || *c == '/') name = c + 1;
  return name;
}

// Hands the ending to the report, which does not return; without one, back
// to the caller, which lets the call through.
void reportEnding(const std::string& call, const void* caller) {
  const ProcessEndingReport report = endingReport.load();
  // A module that calls exit(3) is reported as "exit(3) (called from synth.dll)".
  if (report != nullptr) report(call + " (called from " + moduleNameAt(caller) + ")");
}

std::atomic<void*> original_ExitProcess{nullptr};
// The return address has to be taken in the wrapper itself: read inside reportEnding(), it would
// lie in the helper's own code and name the helper as the caller.
void WINAPI guarding_ExitProcess(UINT code) {
  reportEnding("ExitProcess(" + std::to_string(code) + ")", __builtin_return_address(0));
  originalOf<void(WINAPI*)(UINT)>(original_ExitProcess)(code);
}
std::atomic<void*> original_TerminateProcess{nullptr};
BOOL WINAPI guarding_TerminateProcess(HANDLE process, UINT code) {
  // A process can name itself by the pseudo-handle or by a real handle opened to it; comparing the
  // process ids catches the second form. Ending some other process is not reported and goes
  // straight to the original.
  if (process == GetCurrentProcess() || GetProcessId(process) == GetCurrentProcessId())
    reportEnding("TerminateProcess(its own process, " + std::to_string(code) + ")",
                 __builtin_return_address(0));
  return originalOf<BOOL(WINAPI*)(HANDLE, UINT)>(original_TerminateProcess)(process,
                                                                            code);
}
std::atomic<void*> original_exit{nullptr};
void __cdecl guarding_exit(int code) {
  reportEnding("exit(" + std::to_string(code) + ")", __builtin_return_address(0));
  originalOf<void(__cdecl*)(int)>(original_exit)(code);
}
std::atomic<void*> original__exit{nullptr};
// Needs a hook of its own, since _exit() ends the process without passing through exit().
void __cdecl guarding__exit(int code) {
  reportEnding("_exit(" + std::to_string(code) + ")", __builtin_return_address(0));
  originalOf<void(__cdecl*)(int)>(original__exit)(code);
}
// std::terminate calls it, for an exception thrown out of an operation too.
std::atomic<void*> original_abort{nullptr};
void __cdecl guarding_abort() {
  reportEnding("abort()", __builtin_return_address(0));
  originalOf<void(__cdecl*)()>(original_abort)();
}

// Answers as the system does, with the filter the module set before.
std::atomic<void*> original_SetUnhandledExceptionFilter{nullptr};
// The original is not called, so the process-wide filter stays as it is and the module's filter is
// merely remembered. On a first call with filter A the module gets null; on a second with filter B
// it gets A.
LPTOP_LEVEL_EXCEPTION_FILTER WINAPI
guarding_SetUnhandledExceptionFilter(LPTOP_LEVEL_EXCEPTION_FILTER filter) {
  return modulesFilter.exchange(filter);
}

std::atomic<void*> original_LoadLibraryA{nullptr};
// A hosted module can bring in more DLLs at any time, and their imports start out unpatched. After
// a load that succeeds, the guards are therefore applied again; slots patched earlier are passed
// over. A reason returned by guardLoadedModules() is dropped here, and the module gets its handle
// as usual.
HMODULE WINAPI guarding_LoadLibraryA(LPCSTR name) {
  const HMODULE loaded =
      originalOf<HMODULE(WINAPI*)(LPCSTR)>(original_LoadLibraryA)(name);
  if (loaded != nullptr) guardLoadedModules();
  return loaded;
}
std::atomic<void*> original_LoadLibraryW{nullptr};
HMODULE WINAPI guarding_LoadLibraryW(LPCWSTR name) {
  const HMODULE loaded =
      originalOf<HMODULE(WINAPI*)(LPCWSTR)>(original_LoadLibraryW)(name);
  // The whole list of modules is gone through and not just `loaded`, because one load can also
  // bring in the DLLs that the new one depends on.
  if (loaded != nullptr) guardLoadedModules();
  return loaded;
}
std::atomic<void*> original_LoadLibraryExA{nullptr};
HMODULE WINAPI guarding_LoadLibraryExA(LPCSTR name, HANDLE file, DWORD flags) {
  const HMODULE loaded = originalOf<HMODULE(WINAPI*)(LPCSTR, HANDLE, DWORD)>(
      original_LoadLibraryExA)(name, file, flags);
  if (loaded != nullptr) guardLoadedModules();
  return loaded;
}
std::atomic<void*> original_LoadLibraryExW{nullptr};
HMODULE WINAPI guarding_LoadLibraryExW(LPCWSTR name, HANDLE file, DWORD flags) {
  const HMODULE loaded = originalOf<HMODULE(WINAPI*)(LPCWSTR, HANDLE, DWORD)>(
      original_LoadLibraryExW)(name, file, flags);
  if (loaded != nullptr) guardLoadedModules();
  return loaded;
}

// The system's message boxes, bound as the others are but never called.
std::atomic<void*> original_MessageBoxA{nullptr};
std::atomic<void*> original_MessageBoxW{nullptr};
std::atomic<void*> original_MessageBoxExA{nullptr};
std::atomic<void*> original_MessageBoxExW{nullptr};

// Hands out the wrapper for a function of interest looked up by name.
FARPROC WINAPI counting_GetProcAddress(HMODULE module, LPCSTR name);
std::atomic<void*> original_GetProcAddress{nullptr};

// Builds a row from one identifier: its text becomes the export name, and counting_ and original_
// in front of it give the wrapper and its variable. A counted function thus needs a hook macro and
// an entry with the same ID, or the table does not compile.
#define ZELM_ENTRY(FAMILY, ID)                                                      \
  {                                                                                 \
#ID, Family::FAMILY, reinterpret_cast < void*>(&counting_##ID), &original_##ID, \
        counts                                                                      \
  }
// For exports whose name is not an identifier, such as the mangled operators: NAME is what the
// import table is searched for, ID only links to the wrapper.
#define ZELM_NAMED_ENTRY(NAME, FAMILY, ID)                                         \
  {                                                                                \
    NAME, Family::FAMILY, reinterpret_cast<void*>(&counting_##ID), &original_##ID, \
        counts                                                                     \
  }
// As ZELM_ENTRY, but for the hand-written guarding_ wrappers, which are put in place by
// guardLoadedModules() or handed out by the GetProcAddress wrapper.
#define ZELM_GUARD(FAMILY, ID)                                                      \
  {                                                                                 \
#ID, Family::FAMILY, reinterpret_cast < void*>(&guarding_##ID), &original_##ID, \
        guards                                                                      \
  }

// A name occurs once within its family, so the first match of a search is the only one.
// GetProcAddress needs both purposes in a single row, because a slot can hold just one wrapper.
// The operators go by 32-bit mangled names, which fits patchImports() accepting 32-bit modules
// alone.
Hook hooks[] = {
    ZELM_ENTRY(crt, malloc),
    ZELM_ENTRY(crt, calloc),
    ZELM_ENTRY(crt, realloc),
    ZELM_ENTRY(crt, free),
    ZELM_ENTRY(crt, _aligned_malloc),
    ZELM_ENTRY(crt, _aligned_realloc),
    ZELM_ENTRY(crt, _aligned_free),
    ZELM_ENTRY(crt, _strdup),
    ZELM_ENTRY(crt, _wcsdup),
    ZELM_NAMED_ENTRY("??2@YAPAXI@Z", crt, new),
    ZELM_NAMED_ENTRY("??3@YAXPAX@Z", crt, delete),
    ZELM_NAMED_ENTRY("??_U@YAPAXI@Z", crt, newArray),
    ZELM_NAMED_ENTRY("??_V@YAXPAX@Z", crt, deleteArray),
    ZELM_ENTRY(crt, _lock),
    ZELM_ENTRY(system, HeapAlloc),
    ZELM_ENTRY(system, HeapReAlloc),
    ZELM_ENTRY(system, HeapFree),
    ZELM_ENTRY(system, RtlAllocateHeap),
    ZELM_ENTRY(system, RtlReAllocateHeap),
    ZELM_ENTRY(system, RtlFreeHeap),
    ZELM_ENTRY(system, LocalAlloc),
    ZELM_ENTRY(system, LocalReAlloc),
    ZELM_ENTRY(system, LocalFree),
    ZELM_ENTRY(system, GlobalAlloc),
    ZELM_ENTRY(system, GlobalReAlloc),
    ZELM_ENTRY(system, GlobalFree),
    ZELM_ENTRY(system, VirtualAlloc),
    ZELM_ENTRY(system, VirtualFree),
    ZELM_ENTRY(system, EnterCriticalSection),
    ZELM_ENTRY(system, TryEnterCriticalSection),
    ZELM_ENTRY(system, RtlEnterCriticalSection),
    ZELM_ENTRY(system, RtlTryEnterCriticalSection),
    ZELM_ENTRY(system, AcquireSRWLockExclusive),
    ZELM_ENTRY(system, AcquireSRWLockShared),
    ZELM_ENTRY(system, TryAcquireSRWLockExclusive),
    ZELM_ENTRY(system, TryAcquireSRWLockShared),
    ZELM_ENTRY(system, RtlAcquireSRWLockExclusive),
    ZELM_ENTRY(system, RtlAcquireSRWLockShared),
    ZELM_ENTRY(system, SleepConditionVariableCS),
    ZELM_ENTRY(system, SleepConditionVariableSRW),
    ZELM_ENTRY(system, WaitForSingleObject),
    ZELM_ENTRY(system, WaitForSingleObjectEx),
    ZELM_ENTRY(system, WaitForMultipleObjects),
    ZELM_ENTRY(system, WaitForMultipleObjectsEx),
    ZELM_ENTRY(system, NtWaitForSingleObject),
    ZELM_ENTRY(system, CreateMutexA),
    ZELM_ENTRY(system, CreateMutexW),
    ZELM_ENTRY(system, CreateMutexExA),
    ZELM_ENTRY(system, CreateMutexExW),
    ZELM_ENTRY(system, ReleaseMutex),
    ZELM_ENTRY(system, Sleep),
    ZELM_ENTRY(system, SleepEx),
    ZELM_ENTRY(system, SwitchToThread),
    ZELM_ENTRY(system, NtDelayExecution),
    ZELM_ENTRY(system, NtYieldExecution),
    ZELM_ENTRY(system, CreateFileA),
    ZELM_ENTRY(system, CreateFileW),
    ZELM_ENTRY(system, WriteFile),
    ZELM_ENTRY(system, ReadFile),
    ZELM_ENTRY(system, WriteFileEx),
    ZELM_ENTRY(system, ReadFileEx),
    ZELM_ENTRY(system, FlushFileBuffers),
    ZELM_ENTRY(system, WriteConsoleA),
    ZELM_ENTRY(system, WriteConsoleW),
    ZELM_ENTRY(system, DeviceIoControl),
    ZELM_ENTRY(system, CreateFileMappingA),
    ZELM_ENTRY(system, CreateFileMappingW),
    ZELM_ENTRY(system, MapViewOfFile),
    ZELM_ENTRY(crt, fopen),
    ZELM_ENTRY(crt, fwrite),
    ZELM_ENTRY(crt, fread),
    ZELM_ENTRY(crt, fputs),
    ZELM_ENTRY(crt, fputc),
    ZELM_ENTRY(crt, puts),
    ZELM_ENTRY(crt, fflush),
    ZELM_ENTRY(crt, _write),
    ZELM_ENTRY(crt, _read),
    {"GetProcAddress", Family::system, reinterpret_cast<void*>(&counting_GetProcAddress),
     &original_GetProcAddress, counts | guards},
    ZELM_GUARD(user, MessageBoxA),
    ZELM_GUARD(user, MessageBoxW),
    ZELM_GUARD(user, MessageBoxExA),
    ZELM_GUARD(user, MessageBoxExW),
    ZELM_GUARD(system, ExitProcess),
    ZELM_GUARD(system, TerminateProcess),
    ZELM_GUARD(crt, exit),
    ZELM_GUARD(crt, _exit),
    ZELM_GUARD(crt, abort),
    ZELM_GUARD(system, SetUnhandledExceptionFilter),
    ZELM_GUARD(system, LoadLibraryA),
    ZELM_GUARD(system, LoadLibraryW),
    ZELM_GUARD(system, LoadLibraryExA),
    ZELM_GUARD(system, LoadLibraryExW),
};

// A text shorter than the prefix compares as unequal and raises no range error, because position 0
// is valid even in an empty string.
bool startsWith(const std::string& text, const char* prefix) {
  return text.compare(0, std::strlen(prefix), prefix) == 0;
}

// The cast to unsigned char is needed because std::tolower is undefined for negative values other
// than EOF, and a plain char above 127 can be negative.
std::string lowerCase(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// The family of functions of interest a DLL of that name exports, if any.
bool familyOfDll(const std::string& name, Family& family) {
  // Import tables spell DLL names in any case, so "KERNEL32.dll" has to match as "kernel32.dll".
  // The api-ms-win- names are aliases that the loader maps to real DLLs; they come in many
  // variants and are matched by prefix. `family` is set only when the answer is true.
  const std::string dll = lowerCase(name);
  if (dll == "msvcrt.dll" || dll == "ucrtbase.dll" || dll == "ucrtbased.dll" ||
      startsWith(dll, "msvcr") || startsWith(dll, "api-ms-win-crt-")) {
    family = Family::crt;
    return true;
  }
  if (dll == "kernel32.dll" || dll == "kernelbase.dll" || dll == "ntdll.dll" ||
      startsWith(dll, "api-ms-win-core-")) {
    family = Family::system;
    return true;
  }
  if (dll == "user32.dll") {
    family = Family::user;
    return true;
  }
  return false;
}

// Used where there is a handle and no name, as in a GetProcAddress call. A returned length that
// fills the buffer means the path was cut short; the file name stands at its end, so such a module
// is treated as having no family.
bool familyOfModule(HMODULE module, Family& family) {
  char path[MAX_PATH];
  const DWORD length = GetModuleFileNameA(module, path, sizeof path);
  if (length == 0 || length >= sizeof path) return false;
  const char* name = path;
  for (const char* c = path; *c != '\0'; ++c)
    if (*c == '\\' || *c == '/') name = c + 1;
  return familyOfDll(name, family);
}

// With `purposes` 0, a hook for any purpose.
Hook* hookNamed(const char* name, Family family, int purposes = 0) {
  // The purposes are tested as a mask, not for equality: GetProcAddress has 1 | 2 = 3 and is found
  // for counting (1) as well as for guarding (2).
  for (Hook& hook : hooks)
    if (hook.family == family && (purposes == 0 || (hook.purposes & purposes) != 0) &&
        std::strcmp(hook.name, name) == 0)
      return &hook;
  return nullptr;
}

// The function this slot or lookup found becomes the hook's original, unless
// another is already (the same name from two C runtimes): then only the
// first is counted, and this one is to be left alone.
bool bindOriginal(Hook& hook, void* function) {
  // A failed exchange writes the value already stored into `expected`, which lets the second test
  // tell the two cases apart. From null, binding F gives true; F once more gives true; G then
  // gives false and F stays bound.
  void* expected = nullptr;
  return hook.original->compare_exchange_strong(expected, function) ||
         expected == function;
}

// Defined below the table because it searches it, and declared above because the table holds its
// address. A result that is null, asked for by ordinal, from a DLL of no known family or without a
// matching hook goes back to the module untouched.
FARPROC WINAPI counting_GetProcAddress(HMODULE module, LPCSTR name) {
  const auto lookUp =
      originalOf<FARPROC(WINAPI*)(HMODULE, LPCSTR)>(original_GetProcAddress);
  const FARPROC found = lookUp(module, name);
  // A name whose high word is 0 is an ordinal.
  if (found == nullptr || (reinterpret_cast<ULONG_PTR>(name) >> 16) == 0) return found;
  Family family;
  if (!familyOfModule(module, family)) return found;
  // The purpose is not given, so any hook of that name will do: a module patched for guarding
  // alone can be handed a counting wrapper. On a thread that is not counting, such a wrapper
  // merely passes the call on.
  Hook* hook = hookNamed(name, family);
  if (hook == nullptr || !bindOriginal(*hook, reinterpret_cast<void*>(found)))
    return found;
  return reinterpret_cast<FARPROC>(hook->wrapper);
}

// The hook for an import the DLL names by ordinal, or whose name table the
// linker left out: the one whose function, looked up in that DLL, is
// the one the slot holds.
Hook* hookHolding(const char* dllName, Family family, int purposes, void* function) {
  // Each row's name is looked up in the DLL and compared by address. A name the DLL does not
  // export gives null, which matches no slot, as patchImports() stops at an empty one. A slot
  // already patched holds a wrapper, which these lookups do not return, so it yields no hook and
  // is left alone.
  const HMODULE dll = GetModuleHandleA(dllName);
  if (dll == nullptr) return nullptr;
  for (Hook& hook : hooks)
    if (hook.family == family && (hook.purposes & purposes) != 0 &&
        reinterpret_cast<void*>(GetProcAddress(dll, hook.name)) == function)
      return &hook;
  return nullptr;
}

// The import table can lie in read-only pages, so the page is made writable for the one store and
// then given back its former protection. Failing to open the page leaves the slot as it was.
bool writeSlot(void** slot, void* value) {
  DWORD protection = 0;
  if (!VirtualProtect(slot, sizeof *slot, PAGE_READWRITE, &protection)) return false;
  *slot = value;
  // VirtualProtect fails when it has nowhere to store the old protection, so the second call needs
  // a variable too, though its value is not used.
  DWORD ignored = 0;
  VirtualProtect(slot, sizeof *slot, protection, &ignored);
  // Success is judged by reading the slot back, not by whether the old protection could be
  // restored.
  return *slot == value;
}

// A failure ends the walk at that slot, and nothing is undone: slots swapped before it keep their
// wrappers and are included in `patched`.
struct Patching {
  std::string whyNot;  // empty when every slot of interest was patched
  int patched = 0;
};

// The text takes 11 bytes with its terminator, "0x" and eight digits, and so fits the 16: 0x1000
// gives "0x00001000".
std::string hex(std::uintptr_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08lx", static_cast<unsigned long>(value));
  return text;
}

// Walks the DLL's import descriptors in memory and patches every slot of a
// function of interest for one of `purposes`.
Patching patchImports(HMODULE module, int purposes) {
  Patching patching;
  // A module handle is the address at which the image is loaded, and the offsets inside the image
  // are relative to it, so each is added to `base` before use.
  auto* base = reinterpret_cast<BYTE*>(module);
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
  if (dos->e_magic != IMAGE_DOS_SIGNATURE) {
    patching.whyNot = "the loaded DLL has no MZ header";
    return patching;
  }
  const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS32*>(base + dos->e_lfanew);
  // The structures used from here on have the 32-bit layout. A 64-bit image has the same signature
  // but another magic number and other field offsets, so it is turned away before its directories
  // are read.
  if (nt->Signature != IMAGE_NT_SIGNATURE ||
      nt->OptionalHeader.Magic != IMAGE_NT_OPTIONAL_HDR32_MAGIC) {
    patching.whyNot = "the loaded DLL has no 32-bit PE header";
    return patching;
  }
  const IMAGE_DATA_DIRECTORY& directory =
      nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
  // A DLL without imports has no slots to patch; that counts as success, with `whyNot` empty.
  if (directory.VirtualAddress == 0 || directory.Size == 0) return patching;
  // The descriptors carry no count: the array ends with a zeroed entry, which the tests of Name
  // and FirstThunk detect.
  for (auto* descriptor = reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR*>(
           base + directory.VirtualAddress);
       descriptor->Name != 0 && descriptor->FirstThunk != 0; ++descriptor) {
    const char* dllName = reinterpret_cast<const char*>(base + descriptor->Name);
    Family family;
    if (!familyOfDll(dllName, family)) continue;
    auto* slots = reinterpret_cast<IMAGE_THUNK_DATA32*>(base + descriptor->FirstThunk);
    // Without a name table the loader has overwritten the names in the slots.
    const auto* names = descriptor->OriginalFirstThunk != 0
                            ? reinterpret_cast<const IMAGE_THUNK_DATA32*>(
                                  base + descriptor->OriginalFirstThunk)
                            : nullptr;
    // Slots and names run in parallel, so entry i of both belongs to the same function; a zero
    // slot ends the list.
    for (int i = 0; slots[i].u1.Function != 0; ++i) {
      void** slot = reinterpret_cast<void**>(&slots[i].u1.Function);
      void* function = *slot;
      Hook* hook = nullptr;
      // The top bit of a name entry marks an import by ordinal. Otherwise the entry is an offset
      // to the name, which is cheaper to match than the address lookups of hookHolding().
      if (names != nullptr && !IMAGE_SNAP_BY_ORDINAL32(names[i].u1.Ordinal)) {
        const auto* byName = reinterpret_cast<const IMAGE_IMPORT_BY_NAME*>(
            base + names[i].u1.AddressOfData);
        hook = hookNamed(reinterpret_cast<const char*>(byName->Name), family, purposes);
      } else {
        hook = hookHolding(dllName, family, purposes, function);
      }
      // Makes patching repeatable. A slot that already holds its wrapper would otherwise reach
      // bindOriginal(), which has the real function on record, and the walk would fail as if two
      // DLLs were involved.
      if (hook == nullptr || function == hook->wrapper) continue;
      // The original is bound before the slot is written, because other threads can enter the
      // wrapper as soon as the slot points to it. A hook has room for one original: patching the
      // slot of a second runtime's free as well would send its memory to the first runtime's heap.
      if (!bindOriginal(*hook, function)) {
        patching.whyNot = std::string("the DLL imports ") + hook->name +
                          " from two different DLLs, of which only one is counted";
        return patching;
      }
      if (!writeSlot(slot, hook->wrapper)) {
        patching.whyNot = std::string("the DLL's import slot of ") + hook->name + " in " +
                          dllName + " at " + hex(reinterpret_cast<std::uintptr_t>(slot)) +
                          " could not be patched";
        return patching;
      }
      ++patching.patched;
    }
  }
  return patching;
}

// Makes, through a wrapper, a call that the wrapper is to count, and says
// which count it is to raise.
using Probe = std::uint64_t HazardCounts::* (*)(void* wrapper);

// Sleep(0) gives up at most the rest of the time slice, so the probe causes no real delay.
std::uint64_t HazardCounts::*probeSleep(void* wrapper) {
  reinterpret_cast<void(WINAPI*)(DWORD)>(wrapper)(0);
  return sleep;
}
// The wrapper leads to the malloc the DLL itself imports, whose memory has to go back to the same
// runtime. The free is called through its original, past the wrapper, so the probe raises the
// allocation count alone.
std::uint64_t HazardCounts::*probeMalloc(void* wrapper) {
  void* memory = reinterpret_cast<void*(__cdecl*)(size_t)>(wrapper)(16);
  // Freed by the same C runtime's free, when the DLL imports it; else the
  // 16 bytes are left to the helper's exit.
  if (auto realFree = originalOf<void(__cdecl*)(void*)>(original_free)) realFree(memory);
  return allocation;
}
// The block comes from the process heap and is freed through the helper's own import, which is not
// patched, so the free is not counted.
std::uint64_t HazardCounts::*probeHeapAlloc(void* wrapper) {
  void* memory = reinterpret_cast<LPVOID(WINAPI*)(HANDLE, DWORD, SIZE_T)>(wrapper)(
      GetProcessHeap(), 0, 16);
  HeapFree(GetProcessHeap(), 0, memory);
  return allocation;
}
// The section is local and no other thread knows of it, so entering it cannot block. Leaving and
// deleting it go through the helper's own imports.
std::uint64_t HazardCounts::*probeEnterCriticalSection(void* wrapper) {
  CRITICAL_SECTION section;
  InitializeCriticalSection(&section);
  reinterpret_cast<void(WINAPI*)(LPCRITICAL_SECTION)>(wrapper)(&section);
  LeaveCriticalSection(&section);
  DeleteCriticalSection(&section);
  return lock;
}
// The event is created already signalled and the timeout is 0, so the wait returns at once and
// still passes through the wrapper.
std::uint64_t HazardCounts::*probeWaitForSingleObject(void* wrapper) {
  const HANDLE event = CreateEventA(nullptr, TRUE, TRUE, nullptr);
  reinterpret_cast<DWORD(WINAPI*)(HANDLE, DWORD)>(wrapper)(event, 0);
  CloseHandle(event);
  return lock;
}

// Links a wrapper to the probe that knows its signature. A patched slot is recognised by the
// wrapper's address it holds, so no names are needed here.
struct ProbeFor {
  void* wrapper;
  Probe probe;
};
// Hooks missing from this list are patched but not probed; one counted call stands for them all.
// The order of the rows does not matter, since the DLL's first slot that matches any row decides.
const ProbeFor probes[] = {
    {reinterpret_cast<void*>(&counting_malloc), &probeMalloc},
    {reinterpret_cast<void*>(&counting_HeapAlloc), &probeHeapAlloc},
    {reinterpret_cast<void*>(&counting_EnterCriticalSection), &probeEnterCriticalSection},
    {reinterpret_cast<void*>(&counting_WaitForSingleObject), &probeWaitForSingleObject},
    {reinterpret_cast<void*>(&counting_Sleep), &probeSleep},
};

// Calls through the DLL's first patched slot that has a probe, and says
// whether its wrapper counted the call. With no such slot, the Sleep
// wrapper is called directly instead, to show that wrappers count.
bool patchedSlotCounts(HMODULE module) {
  void* through = nullptr;
  Probe probe = nullptr;
  auto* base = reinterpret_cast<BYTE*>(module);
  // The signatures are not tested again: whyModuleHazardsAreNotCounted() gets here only after
  // patchImports() has accepted the same module.
  const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS32*>(
      base + reinterpret_cast<const IMAGE_DOS_HEADER*>(base)->e_lfanew);
  const IMAGE_DATA_DIRECTORY& directory =
      nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
  if (directory.VirtualAddress != 0 && directory.Size != 0)
    for (auto* descriptor = reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR*>(
             base + directory.VirtualAddress);
         probe == nullptr && descriptor->Name != 0 && descriptor->FirstThunk != 0;
         ++descriptor) {
      // All the descriptors are searched, whatever their DLL, because a wrapper's address in a
      // slot is proof enough that it was patched.
      const auto* slots =
          reinterpret_cast<const IMAGE_THUNK_DATA32*>(base + descriptor->FirstThunk);
      for (int i = 0; probe == nullptr && slots[i].u1.Function != 0; ++i)
        for (const ProbeFor& candidate : probes)
          if (reinterpret_cast<void*>(slots[i].u1.Function) == candidate.wrapper) {
            through = candidate.wrapper;
            probe = candidate.probe;
          }
    }
  if (probe == nullptr) {
    // The DLL may not import Sleep, in which case its original is still null and the wrapper would
    // jump to address 0. The exchange fills it in from kernel32 and leaves an original that is
    // already bound alone.
    void* expected = nullptr;
    original_Sleep.compare_exchange_strong(
        expected, reinterpret_cast<void*>(
                      GetProcAddress(GetModuleHandleA("kernel32.dll"), "Sleep")));
    through = reinterpret_cast<void*>(&counting_Sleep);
    probe = &probeSleep;
  }
  void* volatile slot = through;  // called as the DLL calls it, through memory
  // The probe runs on the real totals, so they are saved first and put back afterwards. Counting
  // likewise returns to the state it had before: countHazards(was) switches it off again only if
  // it was off.
  const HazardCounts before = counted;
  const bool was = countHazards(true);
  const auto hazard = probe(slot);
  countHazards(was);
  // The probe names the count it should raise, and only that one is compared: after a Sleep probe
  // `sleeps` has to be higher, whatever the others show.
  const bool seen = counted.*hazard > before.*hazard;
  counted = before;
  // The places cannot be put back as the totals are, so the store is emptied, including anything
  // recorded before the probe.
  placesSeen.clear();
  return seen;
}

}  // namespace

// Switching on takes counting over from whichever thread had it. Switching off works for the
// counting thread alone: if thread 7 counts and thread 9 passes false, 9 gets false back and 7
// goes on counting. The result can be passed to a later call to restore the earlier state, as
// patchedSlotCounts() does.
bool countHazards(bool on) {
  const DWORD self = GetCurrentThreadId();
  const bool was = countingThread.load(std::memory_order_relaxed) == self;
  if (on)
    countingThread.store(self, std::memory_order_relaxed);
  else if (was)
    countingThread.store(0, std::memory_order_relaxed);
  return was;
}

// Switching counting on or off does not reset these totals, and they pass from one counting thread
// to the next. What a stretch of code did is the difference between two readings.
HazardCounts hazardsCounted() { return counted; }

void setHazardContext(const char* name) { context = name; }

int hazardPlaces(HazardPlace* places, int room, std::uint64_t* dropped) {
  return placesSeen.copy(places, room, dropped);
}

// Empties the places and the number of dropped calls; the totals of hazardsCounted() stay.
void forgetHazardPlaces() { placesSeen.clear(); }

// Gives a reason in every case, because nothing can be counted here without a particular DLL to
// patch; whyModuleHazardsAreNotCounted() answers for one.
std::string whyHazardsAreNotCounted() {
  return "a Windows DLL's calls are counted only once its imports are patched";
}

// Call this before counting a DLL and start only if the result is empty. Asking again for the same
// DLL is possible, as patched slots are skipped, but each successful patching is followed by a
// probe that clears the kept places. The patches stay in whatever the result.
std::string whyModuleHazardsAreNotCounted(const void* moduleCode) {
  HMODULE module = nullptr;
  if (!GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                              GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                          static_cast<LPCSTR>(moduleCode), &module))
    return "the DLL that holds the factory is not found among the loaded modules";
  // Order matters: the probe looks for wrappers in the slots, so the patching has to be finished,
  // and a failed patching is reported without probing.
  const Patching patching = patchImports(module, counts);
  if (!patching.whyNot.empty()) return patching.whyNot;
  if (!patchedSlotCounts(module))
    return "a call through the DLL's patched import slots is not counted";
  return "";
}

void answerMessageBoxesWith(MessageBoxAnswer answer, void* user) {
  // The handler is taken down first and put up last, so a box that finds the new handler also
  // finds the `user` stored for it. A box that arrives in between finds none and is answered with
  // IDOK.
  boxAnswer.store(nullptr);
  boxAnswerUser.store(user);
  boxAnswer.store(answer);
}

// Null switches the reports off. A report that returns does not stop the ending: the wrapper then
// goes on to the original function.
void reportProcessEndingWith(ProcessEndingReport report) { endingReport.store(report); }

namespace {

// The system's DLLs, Wine's built-in ones included, live in the Windows folder.
bool isSystemModule(const char* path) {
  char folder[MAX_PATH];
  const UINT length = GetWindowsDirectoryA(folder, sizeof folder);
  // When the Windows folder cannot be determined, no module counts as the system's, and
  // guardLoadedModules() then patches them all except the program.
  if (length == 0 || length >= sizeof folder) return false;
  // The closing backslash keeps neighbours apart: with C:\Windows as the folder,
  // C:\WindowsOld\a.dll does not match, while C:\WINDOWS\system32\a.dll does once both are in
  // lower case.
  const std::string prefix = lowerCase(folder) + "\\";
  return lowerCase(path).compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

// Covers the modules loaded at the time of the call, which is why the LoadLibrary wrappers call it
// again after a load. A module that cannot be patched does not stop the walk; the result is the
// first such module's reason, or empty.
std::string guardLoadedModules() {
  // Process id 0 stands for the calling process.
  const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPMODULE, 0);
  if (snapshot == INVALID_HANDLE_VALUE)
    return "the process's modules cannot be listed (Windows error " +
           std::to_string(GetLastError()) + ")";
  const HMODULE program = GetModuleHandleA(nullptr);
  std::string whyNot;
  MODULEENTRY32 entry{};
  // Module32First fails unless the structure's size has been filled in beforehand.
  entry.dwSize = sizeof entry;
  for (BOOL more = Module32First(snapshot, &entry); more;
       more = Module32Next(snapshot, &entry)) {
    // The program's own slots stay as they are, so the helper can still end the process and reach
    // the system's functions directly. Modules in the Windows folder are left alone too.
    if (entry.hModule == program || isSystemModule(entry.szExePath)) continue;
    const Patching patching = patchImports(entry.hModule, guards);
    // A later failure does not replace an earlier one: if the second and the fourth module fail,
    // the text names the second, and the modules after it are patched all the same.
    if (!patching.whyNot.empty() && whyNot.empty())
      whyNot = std::string(entry.szModule) + ": " + patching.whyNot;
  }
  CloseHandle(snapshot);
  return whyNot;
}
