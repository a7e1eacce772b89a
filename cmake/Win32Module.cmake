# The 32-bit Windows DLL, as a host built with Microsoft's compiler loads it.
# Included by the top-level CMakeLists when building for Windows.
#
# - exports only CreateZelmLinkHandler, undecorated (plugin/zelm_audio_link.def);
# - carries the five bitmaps as resources 103-108 (resources/bitmaps.rc);
# - carries a version resource made from the project's version
#   (resources/version_info.rc.in), which Windows shows in its properties;
# - imports only system DLLs: libgcc, libstdc++ and winpthread are linked in;
# - realigns the stack where it needs more than the host's 4 bytes.

enable_language(RC)

target_sources(zelm_audio_link PRIVATE
  ${CMAKE_SOURCE_DIR}/resources/bitmaps.rc
  ${CMAKE_SOURCE_DIR}/plugin/zelm_audio_link.def)
set_property(SOURCE ${CMAKE_SOURCE_DIR}/resources/bitmaps.rc APPEND PROPERTY
  INCLUDE_DIRECTORIES ${CMAKE_SOURCE_DIR}/resources)

set(ZELM_MODULE_BASE_NAME zelm_audio_link)
set(ZELM_MODULE_FILE_NAME ${ZELM_MODULE_BASE_NAME}.dll)
configure_file(${CMAKE_SOURCE_DIR}/resources/version_info.rc.in
               ${CMAKE_BINARY_DIR}/generated/version_info.rc @ONLY)
target_sources(zelm_audio_link PRIVATE ${CMAKE_BINARY_DIR}/generated/version_info.rc)
set(_zelm_bitmap_files)
foreach(entry IN LISTS ZELM_BITMAPS)
  string(REGEX REPLACE "^[0-9]+:" "" name "${entry}")
  list(APPEND _zelm_bitmap_files ${CMAKE_SOURCE_DIR}/resources/${name}.bmp)
endforeach()
set_property(SOURCE ${CMAKE_SOURCE_DIR}/resources/bitmaps.rc APPEND PROPERTY
  OBJECT_DEPENDS ${_zelm_bitmap_files})

# LoadBitmapA and MessageBoxA come from the system's user32.
target_link_libraries(link_type PUBLIC user32)

# A host built with Microsoft's compiler keeps the stack aligned to 4 bytes
# only; every function of the module that needs more realigns on entry.
target_compile_options(audio_link PRIVATE -mstackrealign)
target_compile_options(link_type PRIVATE -mstackrealign)
target_compile_options(zelm_audio_link PRIVATE -mstackrealign)

set(_zelm_static_runtime -static -static-libgcc -static-libstdc++)
target_link_options(zelm_audio_link PRIVATE ${_zelm_static_runtime})
# The tests and tools too: under Wine, as on a user's machine, there is no
# MinGW runtime to find.
add_link_options(${_zelm_static_runtime})
set_target_properties(zelm_audio_link PROPERTIES PREFIX "" SUFFIX ".dll")
# OriginalFilename in the version resource names the file as built.
set_property(TARGET zelm_audio_link PROPERTY OUTPUT_NAME ${ZELM_MODULE_BASE_NAME})

# What a user installs, and the release archive: cmake/Release.cmake.

# Running the tests: under Wine, in a prefix of this build's own, inside Xvfb
# when no display is given. CMAKE_CROSSCOMPILING_EMULATOR makes ctest start
# every test program through the runner.
if(ZELM_BUILD_TESTS AND CMAKE_CROSSCOMPILING)
  # Only running the tests needs these; the DLL builds without them.
  find_program(ZELM_WINE wine)
  find_program(ZELM_WINESERVER wineserver)
  find_program(ZELM_XVFB Xvfb)
  if(NOT ZELM_WINE OR NOT ZELM_WINESERVER OR NOT ZELM_XVFB)
    message(WARNING "Wine or Xvfb is missing: the tests will not run. "
      "Install wine, wine32:i386, xvfb and xauth (scripts/test-win32 does).")
  endif()
  find_path(ZELM_WINE_FONTS marlett.ttf PATHS /usr/share/wine/fonts NO_DEFAULT_PATH
            NO_CMAKE_FIND_ROOT_PATH)
  set(ZELM_WINE_PREFIX "${CMAKE_BINARY_DIR}/wineprefix")
  set(ZELM_WINE_RUN "${CMAKE_BINARY_DIR}/wine-run")
  configure_file(${CMAKE_CURRENT_LIST_DIR}/wine-run.in ${ZELM_WINE_RUN} @ONLY
    FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                     WORLD_READ WORLD_EXECUTE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${ZELM_WINE_RUN})
endif()
