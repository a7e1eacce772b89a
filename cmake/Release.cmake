# What a user installs, and the packages that carry it (scripts/release
# makes them into dist/). Included by the top-level CMakeLists last.
#
# win32 build: `cmake --install build/win32 --prefix FOLDER --strip` puts the
#   DLL, the users' README.txt, the licence, LICENSE.txt, and SHA256SUMS over
#   them into FOLDER; CPack's ZIP generator packs the same as
#   zelm_audio_link-VERSION-win32.zip.
# native build: `cmake --install build/native --prefix PREFIX` puts linkhost
#   into bin/, the native module, its user32 stand-in and the Windows helper
#   into lib/zelm_audio_link/, the man page and the bash completion under
#   share/, with the Debian copyright and changelog in share/doc/linkhost/;
#   CPack's DEB generator packs the same for /usr.

set(CPACK_PACKAGE_NAME ${PROJECT_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "${ZELM_PRODUCT_NAME} developers")
set(CPACK_STRIP_FILES ON)

if(WIN32)
  # What a user copies is the DLL alone; the README tells them where.
  install(TARGETS zelm_audio_link LIBRARY DESTINATION .)
  # CRLF, so that every Notepad shows its lines; the source stays LF.
  configure_file(${CMAKE_SOURCE_DIR}/packaging/README-win32.txt.in
                 ${CMAKE_BINARY_DIR}/generated/README.txt @ONLY NEWLINE_STYLE CRLF)
  install(FILES ${CMAKE_BINARY_DIR}/generated/README.txt DESTINATION .)
  install(FILES ${CMAKE_SOURCE_DIR}/LICENSE DESTINATION . RENAME LICENSE.txt)
  # SHA256SUMS, in sha256sum's format, over every file this install has put
  # into the folder, as it lies there: after --strip, or CPack's stripping,
  # has run in each target's own rule. This file is included after every
  # folder's install rules, so this rule runs last and sums them all.
  install(CODE [[
    # The manifest names each file under the prefix, without DESTDIR.
    set(folder "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
    set(sums_file "${folder}/SHA256SUMS")
    set(names "")
    foreach(installed IN LISTS CMAKE_INSTALL_MANIFEST_FILES)
      file(RELATIVE_PATH name "${CMAKE_INSTALL_PREFIX}" "${installed}")
      list(APPEND names "${name}")
    endforeach()
    list(REMOVE_ITEM names SHA256SUMS)
    list(REMOVE_DUPLICATES names)
    list(SORT names COMPARE STRING)
    set(text "")
    foreach(name IN LISTS names)
      file(SHA256 "${folder}/${name}" sum)
      string(APPEND text "${sum}  ${name}\n")
    endforeach()
    message(STATUS "Installing: ${sums_file}")
    file(WRITE "${sums_file}" "${text}")
    list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${CMAKE_INSTALL_PREFIX}/SHA256SUMS")
  ]])

  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME ${PROJECT_NAME}-${PROJECT_VERSION}-win32)
  include(CPack)
  return()
endif()

if(NOT TARGET linkhost)
  return()
endif()

include(GNUInstallDirs)
# Beside each other: the module finds its stand-in through $ORIGIN, and
# linkhost finds both, and the helper, from its own folder.
set(ZELM_INSTALL_MODULE_FOLDER lib/zelm_audio_link)
file(RELATIVE_PATH module_folder_from_program /prefix/${CMAKE_INSTALL_BINDIR}
     /prefix/${ZELM_INSTALL_MODULE_FOLDER})
# Where linkhost finds them (host/bridge/install_layout.cpp).
target_compile_definitions(host_bridge PRIVATE
  ZELM_MODULE_FOLDER_FROM_PROGRAM="${module_folder_from_program}")
set_target_properties(linkhost PROPERTIES INSTALL_RPATH "$ORIGIN/${module_folder_from_program}")

install(TARGETS linkhost RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS zelm_audio_link zelm_user32 LIBRARY DESTINATION ${ZELM_INSTALL_MODULE_FOLDER})

# The Windows helper comes from the win32 build (the same folder the Windows
# tests of linkhost take it from); installed when that build has made it,
# and left out, with the DLL support it gives, when it has not.
set(ZELM_WIN32_BUILD_DIR "${CMAKE_SOURCE_DIR}/build/win32" CACHE PATH
    "The win32 build whose DLL and linkbridge.exe the Windows tests of linkhost use")
set(helper ${ZELM_WIN32_BUILD_DIR}/linkbridge.exe)
install(FILES ${helper} DESTINATION ${ZELM_INSTALL_MODULE_FOLDER} OPTIONAL)
find_program(ZELM_MINGW_STRIP i686-w64-mingw32-strip)
if(ZELM_MINGW_STRIP)
  install(CODE "
    set(installed \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${ZELM_INSTALL_MODULE_FOLDER}/linkbridge.exe\")
    if(CMAKE_INSTALL_DO_STRIP AND EXISTS \"\${installed}\")
      execute_process(COMMAND \"${ZELM_MINGW_STRIP}\" \"\${installed}\" COMMAND_ERROR_IS_FATAL ANY)
    endif()")
endif()

# The manual page carries the project's version; Debian wants it compressed,
# without a time stamp.
configure_file(${CMAKE_SOURCE_DIR}/packaging/linkhost.1.in
               ${CMAKE_BINARY_DIR}/generated/linkhost.1 @ONLY)
set(manual_page ${CMAKE_BINARY_DIR}/generated/linkhost.1.gz)
add_custom_command(OUTPUT ${manual_page}
  COMMAND sh -c "gzip -9n < \"$0\" > \"$1\"" ${CMAKE_BINARY_DIR}/generated/linkhost.1
          ${manual_page}
  DEPENDS ${CMAKE_BINARY_DIR}/generated/linkhost.1 VERBATIM)
add_custom_target(manual_page ALL DEPENDS ${manual_page})
install(FILES ${manual_page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/linkhost.bash-completion
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME linkhost)

# Debian's documentation of the package: the licence in the machine-readable
# copyright format, and, for a package whose version has no Debian revision,
# the changelog as changelog.gz, compressed as the manual page is.
set(package_doc_folder ${CMAKE_INSTALL_DATADIR}/doc/linkhost)
set(changelog ${CMAKE_BINARY_DIR}/generated/changelog.gz)
add_custom_command(OUTPUT ${changelog}
  COMMAND sh -c "gzip -9n < \"$0\" > \"$1\"" ${CMAKE_SOURCE_DIR}/packaging/changelog ${changelog}
  DEPENDS ${CMAKE_SOURCE_DIR}/packaging/changelog VERBATIM)
add_custom_target(changelog ALL DEPENDS ${changelog})
install(FILES ${CMAKE_SOURCE_DIR}/packaging/copyright ${changelog}
        DESTINATION ${package_doc_folder})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_PACKAGE_NAME linkhost)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CPACK_PACKAGE_VENDOR} <zelm-audio-link@example.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "reference host of the audio link type, with its native module")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "linkhost loads a module of the audio link type as the host application does,
a native .so or the 32-bit Windows DLL (through its helper under Wine), shows
what a host sees of it, renders sound files through a chain of its links and
checks that a module keeps the link type's contract.")
# dpkg-shlibdeps declares the libraries linkhost and the module link (the C
# and C++ runtimes, libsndfile, libjack); gnuplot draws --plot; Wine runs
# the helper that hosts a Windows DLL; play needs a JACK server (jackd2, or
# PipeWire's JACK layer).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "gnuplot-nox | gnuplot")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "wine, wine32, jackd2 | pipewire-jack")
# CPack gives the package postinst and postrm scripts that run ldconfig, as
# it does for every shared object under /usr/lib; linkhost's libraries sit in
# a folder of their own that the loader never searches (linkhost and the
# module find them through their RPATH), so the package is rebuilt without them.
set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_SOURCE_DIR}/cmake/DebWithoutLdconfig.cmake)
include(CPack)
