# The layers, held by the compiler: each folder of the source tree has an
# include root of its own in the build tree that holds that folder and
# nothing else, so a target sees exactly the folders whose roots it is given
# and an include of any other folder's header does not compile. Includes
# keep their folder-qualified spelling ("contract/link_type_abi.h").
#
#   platform/  the native stand-in for Windows            sees nothing
#   contract/  the binary interface, as a host sees it    sees nothing
#   link/      the audio link                             sees the contract
#   plugin/    the handler, menus, module entry           sees link/ and below
#   host/      linkhost, its helper, the module loader    sees the contract
#   testing/, bench/, fuzz/                               see host/ and below
#
# Only the module's own tests (tests/) see every folder.
function(zelm_include_folders target scope)
  foreach(folder IN LISTS ARGN)
    set(root ${CMAKE_BINARY_DIR}/include_roots/${folder})
    if(NOT EXISTS ${root}/${folder})
      file(MAKE_DIRECTORY ${root})
      file(CREATE_LINK ${CMAKE_SOURCE_DIR}/${folder} ${root}/${folder} SYMBOLIC)
    endif()
    target_include_directories(${target} ${scope} ${root})
  endforeach()
endfunction()
