// What the Windows helper holds the modules it hosts to, at their import
// address tables, as it counts their real-time hazards (hazard_counts.h):
// every slot through which a module calls one of these functions, and every
// lookup of one by name through GetProcAddress, leads to the helper's own.
//
//   MessageBoxA, MessageBoxW, MessageBoxExA, MessageBoxExW: the box goes to
//     the answer set with answerMessageBoxesWith and makes no window, so a
//     validation needs no display and never waits for a person;
//   ExitProcess, TerminateProcess of the process itself, exit, _exit, abort:
//     the report set with reportProcessEndingWith says so instead, since a
//     group the module ended is a crash, whatever the exit status;
//   SetUnhandledExceptionFilter: the module's filter is kept but never
//     installed, so a crash in the module is the helper's to report;
//   LoadLibraryA, LoadLibraryW, LoadLibraryExA, LoadLibraryExW: the modules
//     the call loads are guarded in turn.
//
// Only modules outside the Windows folder and other than the program are
// patched: the DLL and whatever DLLs of its own it loads.
#ifndef ZELM_HOST_VALIDATE_IMPORT_HOOKS_WIN32_H
#define ZELM_HOST_VALIDATE_IMPORT_HOOKS_WIN32_H

#include <windows.h>

#include <string>

// Gets a box as the module asked for it (the texts as the module gave them,
// a wide form's in UTF-8) and returns the button pressed.
using MessageBoxAnswer = int (*)(void* user, HWND owner, const std::string& text,
                                 const std::string& caption, UINT type);
// Null answers every box with OK and keeps nothing.
void answerMessageBoxesWith(MessageBoxAnswer answer, void* user);

// Gets how the module ended the process ("ExitProcess(0) (called from
// module.dll)") and is not to return; null lets the call through.
using ProcessEndingReport = void (*)(const std::string& how);
void reportProcessEndingWith(ProcessEndingReport report);

// Patches the modules loaded now, and through their LoadLibrary slots those
// loaded later. Empty when done, else why a module could not be patched.
std::string guardLoadedModules();

#endif
