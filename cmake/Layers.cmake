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
#   host/      the reference host, in layers of its own (host/CMakeLists.txt):
#     host/system/    processes, files, signals           sees nothing
#     host/hosting/   a module loaded, its links chained  sees the contract
#     host/bridge/    a module in another process         sees hosting, system
#     host/validate/  the checks, runner and reports      sees bridge and below
#     host/render/    sound files, summary, plots         sees bridge and below
#     host/play/      live through a JACK server          sees render and below
#     host/cli/       the command line, the programs      sees every host layer
#   testing/, bench/, fuzz/                               see host/hosting and
#                                                         host/validate
#
# A folder inside another (host/system) is a layer of its own: its root holds
# that folder alone. Only the module's own tests (tests/) see every folder.
function(zelm_include_folders target scope)
  foreach(folder IN LISTS ARGN)
    set(root ${CMAKE_BINARY_DIR}/include_roots/${folder})
    if(NOT EXISTS ${root}/${folder})
      get_filename_component(parent ${root}/${folder} DIRECTORY)
      file(MAKE_DIRECTORY ${parent})
      file(CREATE_LINK ${CMAKE_SOURCE_DIR}/${folder} ${root}/${folder} SYMBOLIC)
    endif()
    target_include_directories(${target} ${scope} ${root})
  endforeach()
endfunction()
