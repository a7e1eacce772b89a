// The module of this build, as the tests, benchmarks and the corpus replay
// load it: once per process, as a host loads it. The build names its path.
#ifndef ZELM_TESTING_MODULE_UNDER_TEST_H
#define ZELM_TESTING_MODULE_UNDER_TEST_H

#include "host/hosting/module_loader.h"

// Where the module of this build is, as the test program names it.
const char* moduleUnderTestPath();
// The module's factory; when the module does not load, prints why and aborts.
LinkHandlerFactory moduleUnderTest();
// A new handler of the module; aborts when the factory gives null.
link_abi::LinkHandler* newHandler();

#endif
