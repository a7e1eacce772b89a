# Runs art_to_bmp with input it must reject and checks how it fails:
# a non-zero exit code (not a crash), the expected message on stderr, on a
# single line for input errors, and no output file left behind.
#
#   cmake -DTOOL=<art_to_bmp> -DARGS=<arg>|<arg>|... -DEXPECT=<text>
#         [-DOUTPUT=<file>] -P bitmap_sources.cmake
#
# ARGS separates the tool's arguments with '|'. OUTPUT, if given, is removed
# before the run and must not exist after it.

foreach(var TOOL ARGS EXPECT)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "bitmap_sources.cmake: ${var} is not set")
  endif()
endforeach()

string(REPLACE "|" ";" arguments "${ARGS}")
if(DEFINED OUTPUT)
  file(REMOVE "${OUTPUT}")
endif()

execute_process(COMMAND "${TOOL}" ${arguments}
  RESULT_VARIABLE result
  OUTPUT_VARIABLE out
  ERROR_VARIABLE err)

if(result STREQUAL "0")
  message(FATAL_ERROR "art_to_bmp accepted ${ARGS}\nstdout: ${out}")
endif()
if(NOT result MATCHES "^[0-9]+$")
  message(FATAL_ERROR "art_to_bmp did not exit normally: ${result}")
endif()
string(FIND "${err}" "${EXPECT}" at)
if(at EQUAL -1)
  message(FATAL_ERROR "expected a message containing\n  ${EXPECT}\ngot\n  ${err}")
endif()
# Usage text spans several lines; every other error is one line.
if(NOT EXPECT MATCHES "^usage")
  string(REGEX MATCHALL "\n" newlines "${err}")
  list(LENGTH newlines lines)
  if(NOT lines EQUAL 1 OR NOT err MATCHES "\n$")
    message(FATAL_ERROR "expected a one-line message, got\n${err}")
  endif()
endif()
if(DEFINED OUTPUT AND EXISTS "${OUTPUT}")
  message(FATAL_ERROR "art_to_bmp failed but left ${OUTPUT} behind")
endif()
