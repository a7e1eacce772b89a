// LoadBitmapA and MessageBoxA: the system's on Windows, the native stand-in's
// elsewhere.
#ifndef ZELM_PLUGIN_USER_INTERFACE_H
#define ZELM_PLUGIN_USER_INTERFACE_H

#ifdef _WIN32
#include "contract/link_type_abi.h"
#else
#include "platform/user32.h"
#endif

#endif
