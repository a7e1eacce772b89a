# The PNG writer of the tests' pictures and of art_to_bmp's preview:
# stb_image_write, header-only (Debian's libstb-dev). Only its own folder
# is added to a target's includes, never all of /usr/include, so that the
# MinGW build takes it too and still sees only its own system headers.
include_guard(GLOBAL)

find_path(ZELM_STB_INCLUDE_DIR stb_image_write.h
  HINTS /usr/include/stb PATH_SUFFIXES stb NO_CMAKE_FIND_ROOT_PATH)
if(NOT ZELM_STB_INCLUDE_DIR)
  message(FATAL_ERROR "stb_image_write.h is missing: install Debian's libstb-dev")
endif()
add_library(stb_image_write INTERFACE)
target_include_directories(stb_image_write SYSTEM INTERFACE ${ZELM_STB_INCLUDE_DIR})
