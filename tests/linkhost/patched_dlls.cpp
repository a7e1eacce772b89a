// Windows DLLs that are the sound DLL with one fault: each loads the sound
// DLL (SOUND_MODULE_PATH), hands out its handler and links, and puts its own
// operation into one slot of a copy of their tables (FAULT names which):
//   wrong_pop        the handler's NotifyC takes three argument words where
//                    its slot has four, so it pops 12 bytes, not 16;
//   crash_17_frames  Process faults on a block of 17 frames;
//   hang_one_frame   Process never returns from a block of 1 frame;
//   allocates_in_process  Process allocates a buffer with new and frees it;
//   locks_in_process      Process enters and leaves a critical section;
//   sleeps_in_process     Process calls Sleep(0);
//   writes_in_process     Process writes its block's first sample with
//                         WriteFile to a file it opened with CreateFileA in
//                         its first call;
//   yields_by_lookup      Process calls SwitchToThread, which the DLL looked
//                         up with GetProcAddress when it was made;
//   wrong_box_caption     handler menu item 1 shows its text under the
//                         caption "Signal Analysis";
//   box_by_lookup         the handler menu items show the sound module's
//                         boxes through a MessageBoxA the DLL looked up with
//                         GetProcAddress when it was made;
//   exits_in_process      the third Process calls ExitProcess(0);
//   crt_exit_in_process   the third Process calls exit(0);
//   terminates_in_process the third Process calls
//                         TerminateProcess(GetCurrentProcess(), 0);
//   prints                Initialize writes to standard output and error,
//                         with printf and with WriteFile on GetStdHandle;
//   throws_in_process     the third Process throws a C++ exception;
//   hides_crash           the DLL sets an unhandled-exception filter that
//                         ends the process with status 0, and the third
//                         Process faults;
//   spins_in_process      the third Process loops for ever;
//   ends_unguarded        the third Process ends the process with status 0
//                         through ntdll's NtTerminateProcess;
//   garbles_protocol      the third Process writes bytes that are no reply
//                         into every pipe the process holds;
//   over_budget           Process works 6 ms longer than it needs, more than
//                         a block of 256 frames lasts at 44100 Hz (5.8 ms);
//   flips_lowest_bit      the fifth Process flips the lowest bit of its
//                         block's first sample, once it has made it;
//   wrong_coefficient     the DC filter's pole is a little off at each
//                         block's first frame: a filtered link's Process
//                         scales the filter's last outputs by 1 + 2^-20
//                         before the sound DLL's Process runs;
//   starts_process        the third Process starts a command interpreter
//                         that loops for ever (its command line ends with
//                         the word zelm-stray-process), says so on standard
//                         error, and goes on.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "contract/audio_link_fields.h"
#include "contract/link_type_abi.h"
#include "tests/linkhost/patched_tables.h"

using link_abi::AudioLink;
using link_abi::fieldsOf;

namespace {

#if FAULT_wrong_pop
void ZELM_SLOT_OPERATION notifyC(void*, std::int32_t, std::int32_t, std::int32_t) {}
#elif FAULT_crash_17_frames || FAULT_hang_one_frame
#if FAULT_crash_17_frames
constexpr std::int32_t faultyFrames = 17;
#else
constexpr std::int32_t faultyFrames = 1;
#endif
void ZELM_SLOT_OPERATION process(AudioLink* link) {
  const std::int32_t* frames = fieldsOf(link).frameSource;
  if (frames != nullptr && *frames == faultyFrames) {
#if FAULT_crash_17_frames
    static int* volatile nowhere = nullptr;
    *nowhere = 1;
#else
    for (;;) Sleep(INFINITE);
#endif
  }
  callReal<void>(realLinkSlots, 2, link);
}
#elif FAULT_allocates_in_process || FAULT_locks_in_process || FAULT_sleeps_in_process || \
    FAULT_yields_by_lookup
#if FAULT_locks_in_process
CRITICAL_SECTION section;
bool sectionMade = false;
#elif FAULT_yields_by_lookup
BOOL(WINAPI* yield)() = nullptr;
#endif
void ZELM_SLOT_OPERATION process(AudioLink* link) {
#if FAULT_allocates_in_process
  // Kept in a volatile pointer, so the compiler cannot leave out the pair.
  double* volatile scratch = new double[64];
  delete[] scratch;
#elif FAULT_locks_in_process
  if (!sectionMade) {
    InitializeCriticalSection(&section);
    sectionMade = true;
  }
  EnterCriticalSection(&section);
  LeaveCriticalSection(&section);
#elif FAULT_sleeps_in_process
  Sleep(0);
#else
  yield();
#endif
  callReal<void>(realLinkSlots, 2, link);
}
#elif FAULT_over_budget
void ZELM_SLOT_OPERATION process(AudioLink* link) {
  // Busy, not asleep, timed by the clock the validator reads.
  LARGE_INTEGER now, perSecond;
  QueryPerformanceFrequency(&perSecond);
  QueryPerformanceCounter(&now);
  const LONGLONG until = now.QuadPart + perSecond.QuadPart * 6 / 1000;
  do {
    QueryPerformanceCounter(&now);
  } while (now.QuadPart < until);
  callReal<void>(realLinkSlots, 2, link);
}
#elif FAULT_flips_lowest_bit
void ZELM_SLOT_OPERATION process(AudioLink* link) {
  static int calls = 0;
  callReal<void>(realLinkSlots, 2, link);
  double* samples = fieldsOf(link).samples;
  if (++calls == 5) {
    std::uint64_t bits = 0;
    std::memcpy(&bits, samples, sizeof bits);
    bits ^= 1;
    std::memcpy(samples, &bits, sizeof bits);
  }
}
#elif FAULT_wrong_coefficient
void ZELM_SLOT_OPERATION process(AudioLink* link) {
  link_abi::AudioLinkFields& fields = fieldsOf(link);
  if (fields.filterOn.load())
    for (double& last : fields.filterOut) last *= 1 + 1.0 / (1 << 20);
  callReal<void>(realLinkSlots, 2, link);
}
#elif FAULT_starts_process
void ZELM_SLOT_OPERATION process(AudioLink* link) {
  static int calls = 0;
  if (++calls == 3) {
    char command[] = "cmd.exe /c for /l %i in (1,0,2) do @rem zelm-stray-process";
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION started{};
    if (CreateProcessA(nullptr, command, nullptr, nullptr, FALSE, CREATE_NO_WINDOW,
                       nullptr, nullptr, &startup, &started)) {
      std::fprintf(stderr, "started the stray process %lu\n",
                   static_cast<unsigned long>(started.dwProcessId));
      CloseHandle(started.hThread);
      CloseHandle(started.hProcess);
    } else {
      std::fprintf(stderr, "could not start the stray process: Windows error %lu\n",
                   static_cast<unsigned long>(GetLastError()));
    }
  }
  callReal<void>(realLinkSlots, 2, link);
}
#elif FAULT_writes_in_process
HANDLE logFile = INVALID_HANDLE_VALUE;
void ZELM_SLOT_OPERATION process(AudioLink* link) {
  callReal<void>(realLinkSlots, 2, link);
  if (logFile == INVALID_HANDLE_VALUE)
    logFile = CreateFileA("NUL", GENERIC_WRITE, FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                          0, nullptr);
  DWORD written = 0;
  WriteFile(logFile, fieldsOf(link).samples, sizeof(double), &written, nullptr);
}
#elif FAULT_wrong_box_caption
void ZELM_SLOT_OPERATION runHandlerMenuItem(void* handler, std::int32_t* counter,
                                            std::int32_t index) {
  if (index == 1)
    MessageBoxA(nullptr, "Selected Signal Analysis", "Signal Analysis", MB_OK);
  else
    callReal<void>(realHandlerSlots, 16, handler, counter, index);
}
#elif FAULT_box_by_lookup
int(WINAPI* showBox)(HWND, LPCSTR, LPCSTR, UINT) = nullptr;
void ZELM_SLOT_OPERATION runHandlerMenuItem(void*, std::int32_t* counter,
                                            std::int32_t index) {
  char message[40];
  if (index == 0) {
    *counter = static_cast<std::int32_t>(static_cast<std::uint32_t>(*counter) + 1u);
    std::snprintf(message, sizeof message, "Selected this item %i times",
                  static_cast<int>(*counter));
    showBox(nullptr, message, "Selected", MB_OK);
  } else if (index == 1) {
    showBox(nullptr, "Selected Signal Analysis", "Selected", MB_OK);
  }
}
#elif FAULT_exits_in_process || FAULT_crt_exit_in_process ||                       \
    FAULT_terminates_in_process || FAULT_throws_in_process || FAULT_hides_crash || \
    FAULT_spins_in_process || FAULT_ends_unguarded || FAULT_garbles_protocol
#if FAULT_hides_crash
LONG WINAPI endQuietly(EXCEPTION_POINTERS*) {
  TerminateProcess(GetCurrentProcess(), 0);
  return EXCEPTION_EXECUTE_HANDLER;
}
#endif
void ZELM_SLOT_OPERATION process(AudioLink* link) {
  static int calls = 0;
  if (++calls == 3) {
#if FAULT_exits_in_process
    ExitProcess(0);
#elif FAULT_crt_exit_in_process
    std::exit(0);
#elif FAULT_terminates_in_process
    TerminateProcess(GetCurrentProcess(), 0);
#elif FAULT_throws_in_process
    throw std::runtime_error("thrown out of Process");
#elif FAULT_hides_crash
    static int* volatile nowhere = nullptr;
    *nowhere = 1;
#elif FAULT_ends_unguarded
    using Terminate = LONG(WINAPI*)(HANDLE, LONG);
    reinterpret_cast<Terminate>(reinterpret_cast<void*>(GetProcAddress(
        GetModuleHandleA("ntdll.dll"), "NtTerminateProcess")))(GetCurrentProcess(), 0);
#elif FAULT_garbles_protocol
    const char noReply[] = "no reply, no reply";
    for (std::uintptr_t value = 4; value < 4096; value += 4) {
      const HANDLE handle = reinterpret_cast<HANDLE>(value);
      DWORD written = 0;
      if (GetFileType(handle) == FILE_TYPE_PIPE)
        WriteFile(handle, noReply, sizeof noReply, &written, nullptr);
    }
#else
    for (volatile unsigned spins = 0;; spins = spins + 1) {
    }
#endif
  }
  callReal<void>(realLinkSlots, 2, link);
}
#elif FAULT_prints
void ZELM_SLOT_OPERATION initialize(void* handler, void* host) {
  // Bytes that would pass for a reply of the protocol ("ZLK4"), then a line.
  std::printf("ZLK4\x01%s", "printf to standard output\n");
  std::fflush(stdout);
  std::fprintf(stderr, "fprintf to standard error\n");
  const char line[] = "ZLK4WriteFile to the standard handles\n";
  DWORD written = 0;
  WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), line, sizeof line - 1, &written, nullptr);
  WriteFile(GetStdHandle(STD_ERROR_HANDLE), line, sizeof line - 1, &written, nullptr);
  callReal<void>(realHandlerSlots, 0, handler, host);
}
#else
#error "FAULT names the fault"
#endif

void patch() {
#if FAULT_wrong_pop
  handlerSlotsCopy[11] = reinterpret_cast<void*>(&notifyC);
#elif FAULT_wrong_box_caption || FAULT_box_by_lookup
  handlerSlotsCopy[16] = reinterpret_cast<void*>(&runHandlerMenuItem);
#elif FAULT_prints
  handlerSlotsCopy[0] = reinterpret_cast<void*>(&initialize);
#else
  linkSlotsCopy[2] = reinterpret_cast<void*>(&process);
#endif
#if FAULT_yields_by_lookup
  yield = reinterpret_cast<BOOL(WINAPI*)()>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleA("kernel32.dll"), "SwitchToThread")));
#elif FAULT_box_by_lookup
  showBox = reinterpret_cast<int(WINAPI*)(HWND, LPCSTR, LPCSTR, UINT)>(
      reinterpret_cast<void*>(GetProcAddress(LoadLibraryA("user32.dll"), "MessageBoxA")));
#elif FAULT_hides_crash
  SetUnhandledExceptionFilter(&endQuietly);
#endif
}

}  // namespace

extern "C" __declspec(dllexport) void* CreateZelmLinkHandler() {
  static const auto soundFactory = [] {
    HMODULE library = LoadLibraryA(SOUND_MODULE_PATH);
    return library != nullptr
               ? reinterpret_cast<link_abi::LinkHandlerFactory>(reinterpret_cast<void*>(
                     GetProcAddress(library, link_abi::factoryName)))
               : nullptr;
  }();
  return patchedHandler(soundFactory, &patch);
}
