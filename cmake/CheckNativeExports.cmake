# Fails unless the native module's dynamic symbol table defines exactly one
# symbol of ours: the factory. Run as: cmake -DMODULE=path -P this-file
find_program(NM nm REQUIRED)
execute_process(COMMAND ${NM} -D --defined-only ${MODULE}
  OUTPUT_VARIABLE symbols RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "nm failed on ${MODULE}")
endif()
string(REGEX MATCHALL "[^\n]+" lines "${symbols}")
set(exported "")
foreach(line IN LISTS lines)
  string(REGEX REPLACE "^[0-9a-fA-F]* *[A-Za-z] " "" name "${line}")
  # The sanitizer runtimes and the C runtime's own entries are not ours.
  if(name MATCHES "^(_init|_fini|__bss_start|_edata|_end|__asan|__ubsan|__tsan|__sanitizer|__odr_asan)")
    continue()
  endif()
  list(APPEND exported "${name}")
endforeach()
if(NOT exported STREQUAL "CreateZelmLinkHandler")
  message(FATAL_ERROR "the module exports [${exported}], not just CreateZelmLinkHandler")
endif()
message(STATUS "exports: ${exported}")
