/*
 * Hides the platform's module and bitmap types behind plain pointers for tests that call by slot.
 */
#include "tests/slot_caller.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "testing/module_under_test.h"
#include "tests/platform_probe.h"

Factory loadFactory() { return reinterpret_cast<Factory>(moduleUnderTest()); }

void releaseBitmapHandle(void* bitmap) { releaseBitmap(static_cast<HBITMAP>(bitmap)); }
