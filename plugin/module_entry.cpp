// The module's entry routine and its one export.
#include <new>

#include "plugin/link_handler.h"

#ifdef _WIN32
#define MODULE_EXPORT extern "C" __declspec(dllexport)
#define ENTRY_CALL WINAPI
#else
#define MODULE_EXPORT extern "C" __attribute__((visibility("default")))
#define ENTRY_CALL
#endif

HINSTANCE moduleHandle = nullptr;

// Called by the loader; remembers the module for loading its bitmaps.
extern "C" BOOL ENTRY_CALL DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) moduleHandle = instance;
  return TRUE;
}

// Makes a new, stateless handler for each call; null when memory runs out.
// Declared with the contract's type, as a host calls it.
MODULE_EXPORT link_abi::LinkHandler* CreateZelmLinkHandler() {
  return new (std::nothrow) LinkHandler;
}
