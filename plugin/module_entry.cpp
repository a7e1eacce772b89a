// The module's entry routine and its one export.
#include <new>

#include "plugin/link_handler.h"

#ifdef _WIN32
#define ZELM_MODULE_EXPORT extern "C" __declspec(dllexport)
#define ZELM_ENTRY_CALL WINAPI
#else
#define ZELM_MODULE_EXPORT extern "C" __attribute__((visibility("default")))
#define ZELM_ENTRY_CALL
#endif

HINSTANCE moduleHandle = nullptr;

// Called by the loader; remembers the module for loading its bitmaps.
extern "C" BOOL ZELM_ENTRY_CALL DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) moduleHandle = instance;
  return TRUE;
}

// Makes a new, stateless handler for each call; null when memory runs out.
// Declared with the contract's type, as a host calls it.
ZELM_MODULE_EXPORT link_abi::LinkHandler* CreateZelmLinkHandler() {
  return new (std::nothrow) LinkHandler;
}
