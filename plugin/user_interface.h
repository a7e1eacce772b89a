// LoadBitmapA and MessageBoxA, and the Windows types and constants the module
// speaks in: the system's on Windows, the native stand-in's elsewhere.
#ifndef ZELM_PLUGIN_USER_INTERFACE_H
#define ZELM_PLUGIN_USER_INTERFACE_H

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#else
#include "platform/user32.h"
#endif

#endif
