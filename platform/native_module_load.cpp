// What the Windows loader does for the module, done at load off Windows:
// find the module's own handle (its load address, as on Windows), make its
// bitmaps its resources in the user32 stand-in, then run its entry routine.
#include <dlfcn.h>

#include "platform/user32.h"

extern "C" BOOL DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved);

namespace {

HINSTANCE loadedModule = nullptr;

__attribute__((constructor)) void attachModule() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&attachModule), &info) == 0) return;
  loadedModule = info.dli_fbase;
  RegisterModuleBitmaps(loadedModule, moduleBitmaps, moduleBitmapCount);
  DllMain(loadedModule, DLL_PROCESS_ATTACH, nullptr);
}

// After unloading, the address may hold another module: its bitmaps go.
__attribute__((destructor)) void detachModule() {
  if (loadedModule == nullptr) return;
  DllMain(loadedModule, DLL_PROCESS_DETACH, nullptr);
  RegisterModuleBitmaps(loadedModule, nullptr, 0);
}

}  // namespace
