# Cross build of the 32-bit Windows DLL and its tests with Debian's MinGW-w64
# i686 compiler (package g++-mingw-w64-i686), run under Wine.
#
# The POSIX-threads flavour of the compiler is used: it has std::thread and
# std::mutex, which the tests need; everything is linked statically, so
# neither the module nor the tests import a MinGW runtime DLL.

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(ZELM_MINGW_TRIPLET i686-w64-mingw32)
find_program(CMAKE_C_COMPILER NAMES ${ZELM_MINGW_TRIPLET}-gcc-posix
                                    ${ZELM_MINGW_TRIPLET}-gcc REQUIRED)
find_program(CMAKE_CXX_COMPILER NAMES ${ZELM_MINGW_TRIPLET}-g++-posix
                                      ${ZELM_MINGW_TRIPLET}-g++ REQUIRED)
find_program(CMAKE_RC_COMPILER NAMES ${ZELM_MINGW_TRIPLET}-windres REQUIRED)
find_program(ZELM_MINGW_OBJDUMP NAMES ${ZELM_MINGW_TRIPLET}-objdump REQUIRED)

# Headers and libraries come from the compiler's own target directories;
# programs found at configure time run on the build machine.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
