#include "tests/slot_caller.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "host/module_loader.h"
#include "tests/platform_probe.h"

Factory loadFactory() {
  LoadedModule module;
  std::string error;
  if (!loadModule(ZELM_MODULE_PATH, module, error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    std::abort();
  }
  return reinterpret_cast<Factory>(module.factory);
}

void releaseBitmap(void* bitmap) { freeBitmap(static_cast<HBITMAP>(bitmap)); }
