// The module's own handler behind the table a host is handed, for the tests
// that look inside the module's classes.
#ifndef ZELM_TESTS_MODULE_HANDLER_H
#define ZELM_TESTS_MODULE_HANDLER_H

#include "plugin/link_handler.h"
#include "testing/module_under_test.h"

// Every handler of the module is its LinkHandler.
inline LinkHandler* moduleHandler() { return static_cast<LinkHandler*>(newHandler()); }

#endif
