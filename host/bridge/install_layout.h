// Where linkhost finds what it hosts when the command line does not say: as
// the build leaves them, beside linkhost; installed, in the install tree's
// module folder, which lies at a fixed place relative to linkhost's own
// folder (bin/ and lib/zelm_audio_link/ of one prefix), so an installed tree
// works wherever it is put, a DESTDIR included.
#ifndef ZELM_HOST_BRIDGE_INSTALL_LAYOUT_H
#define ZELM_HOST_BRIDGE_INSTALL_LAYOUT_H

#include <string>

// The install tree's folder of the native module, its user32 stand-in and
// the Windows helper, seen from the running linkhost; it need not exist.
std::string installedModuleFolder();

// The native module beside linkhost when there is one; else the install
// tree's when its folder exists; else the one beside linkhost, which the
// load then reports as missing.
std::string defaultNativeModule();

#endif
