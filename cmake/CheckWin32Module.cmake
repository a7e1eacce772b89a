# Fails unless the DLL is what a user's machine can load and a host can use:
# a 32-bit PE image that imports only from system DLLs (no MinGW runtime DLL
# exists there) and exports exactly one entry, CreateZelmLinkHandler, by that
# undecorated name.
#
#   cmake -DOBJDUMP=<i686-w64-mingw32-objdump> -DMODULE=<dll> -P this-file
foreach(var OBJDUMP MODULE)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "CheckWin32Module.cmake: ${var} is not set")
  endif()
endforeach()

execute_process(COMMAND ${OBJDUMP} -p ${MODULE}
  OUTPUT_VARIABLE dump RESULT_VARIABLE result ERROR_VARIABLE errors)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "objdump failed on ${MODULE}: ${errors}")
endif()

set(problems "")
if(NOT dump MATCHES "file format pei-i386")
  string(APPEND problems "  not a 32-bit x86 PE image\n")
endif()

# Imports: one "DLL Name:" line per imported DLL.
string(REGEX MATCHALL "DLL Name: [^\n]+" import_lines "${dump}")
set(imports "")
foreach(line IN LISTS import_lines)
  string(REGEX REPLACE "^DLL Name: *" "" name "${line}")
  string(STRIP "${name}" name)
  list(APPEND imports "${name}")
  string(TOLOWER "${name}" lower)
  if(NOT lower MATCHES "^(kernel32|user32|gdi32|msvcrt|ucrtbase|api-ms-win-crt-[a-z0-9-]+)\\.dll$")
    string(APPEND problems "  imports ${name}, which is not a system DLL\n")
  endif()
endforeach()

# Exports: the count of the address table (ordinal-only exports count too)
# and the names of the name table.
set(exports "")
if(dump MATCHES "Export Address Table[ \t]+([0-9a-fA-F]+)")
  math(EXPR address_count "0x${CMAKE_MATCH_1}")
  if(NOT address_count EQUAL 1)
    string(APPEND problems "  ${address_count} entries in the export address table, not 1\n")
  endif()
else()
  string(APPEND problems "  no export table\n")
endif()
string(FIND "${dump}" "[Ordinal/Name Pointer] Table" names_at)
if(names_at GREATER -1)
  string(SUBSTRING "${dump}" ${names_at} -1 names)
  string(REGEX MATCHALL "\n[ \t]+\\[ *[0-9]+\\] [^\n]+" name_lines "${names}")
  foreach(line IN LISTS name_lines)
    string(REGEX REPLACE "^\n[ \t]+\\[ *[0-9]+\\] " "" name "${line}")
    string(STRIP "${name}" name)
    list(APPEND exports "${name}")
  endforeach()
endif()
if(NOT exports STREQUAL "CreateZelmLinkHandler")
  string(APPEND problems
    "  exports [${exports}], not just the undecorated CreateZelmLinkHandler\n")
endif()

message(STATUS "imports: ${imports}")
message(STATUS "exports: ${exports}")
if(problems)
  message(FATAL_ERROR "${MODULE}:\n${problems}")
endif()
