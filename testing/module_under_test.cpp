/*
 * Loads the module from the path the build supplies and makes handlers through its factory.
 */
#include "testing/module_under_test.h"

#include <cstdlib>

#ifndef ZELM_MODULE_PATH
#error "the build names the module under test"
#endif

const char* moduleUnderTestPath() { return ZELM_MODULE_PATH; }

LinkHandlerFactory moduleUnderTest() {
  // The static is initialised on the first call only; later calls reuse it.
  static LinkHandlerFactory factory = factoryOrAbort(moduleUnderTestPath());
  return factory;
}

link_abi::LinkHandler* newHandler() {
  link_abi::LinkHandler* handler = moduleUnderTest()();
  if (handler == nullptr) std::abort();
  return handler;
}
