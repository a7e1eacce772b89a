// Small DLLs that the module check must reject, one fault each, chosen by
// the build: an export under a decorated name, an export besides the
// factory, and an import from a DLL that is not part of Windows.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#if defined(SAMPLE_DECORATED_EXPORT)
// A stdcall function without a .def file is exported as "Name@bytes".
extern "C" __declspec(dllexport) void* __stdcall CreateZelmLinkHandler() {
  return nullptr;
}
#elif defined(SAMPLE_EXTRA_EXPORT)
extern "C" __declspec(dllexport) void* CreateZelmLinkHandler() { return nullptr; }
extern "C" __declspec(dllexport) int SampleHelper() { return 1; }
#elif defined(SAMPLE_FOREIGN_IMPORT)
extern "C" __declspec(dllimport) int SampleHelper();
extern "C" __declspec(dllexport) void* CreateZelmLinkHandler() {
  return reinterpret_cast<void*>(static_cast<INT_PTR>(SampleHelper()));
}
#else
#error "the build chooses the sample's fault"
#endif
