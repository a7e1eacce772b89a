// Loads a module of this link type as a host does: the shared library or
// DLL, then its factory by name.
#ifndef ZELM_HOST_HOSTING_MODULE_LOADER_H
#define ZELM_HOST_HOSTING_MODULE_LOADER_H

#include <string>

#include "contract/link_type_abi.h"

using link_abi::LinkHandlerFactory;

struct LoadedModule {
  void* library = nullptr;
  LinkHandlerFactory factory = nullptr;
};

using link_abi::factoryName;

// Loads `path`, a file (never a name to search for); on Windows its text
// is UTF-8. On failure returns false with a one-line reason in `error`
// that includes the system's own text.
bool loadModule(const std::string& path, LoadedModule& module, std::string& error);

// The factory of the module at `path`, for a program that cannot go on
// without it (a test, the fuzz target): when the module does not load, prints
// the reason and aborts.
LinkHandlerFactory factoryOrAbort(const char* path);

// The folder of the running program, "." when the system does not tell
// (UTF-8 on Windows).
std::string runningProgramFolder();

// The module built beside the calling program, or beside the tests (UTF-8
// on Windows).
std::string defaultModulePath();

#endif
