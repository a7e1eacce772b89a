# Builds one layer probe (tests/CMakeLists.txt) and says which rule it holds:
# a probe of an allowed header must compile, one of a forbidden header must
# fail because that header is not found, and nothing else.
#
#   cmake -DBUILD_DIR=<build tree> -DPROBE=<probe target> -DLAYER=<who>
#         -DHEADER=<folder/header.h> -DEXPECTATION=allowed|forbidden
#         -P CheckLayerProbe.cmake
foreach(argument BUILD_DIR PROBE LAYER HEADER EXPECTATION)
  if(NOT DEFINED ${argument})
    message(FATAL_ERROR "CheckLayerProbe.cmake needs -D${argument}=...")
  endif()
endforeach()

execute_process(COMMAND ${CMAKE_COMMAND} --build ${BUILD_DIR} --target ${PROBE}
                RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
get_filename_component(folder ${HEADER} DIRECTORY)
string(REPLACE "." "\\." header_pattern "${HEADER}")
set(not_found "${header_pattern}'?:? (No such file or directory|file not found)")

if(EXPECTATION STREQUAL "allowed")
  if(status EQUAL 0)
    message("layer rule held: ${LAYER} may see ${folder} (${HEADER} compiles there)")
    return()
  endif()
  message("${output}")
  message("layer rule broken: ${LAYER} may see ${folder}, but ${HEADER} does not compile there")
elseif(status EQUAL 0)
  message("layer rule broken: ${LAYER} may not see ${folder}, but ${HEADER} compiles there")
elseif(output MATCHES "${not_found}")
  message("layer rule held: ${LAYER} may not see ${folder} (${HEADER} does not compile there)")
  return()
else()
  # Failed, but not for the header: the probe proves nothing.
  message("${output}")
  message("layer probe inconclusive: ${LAYER} failed to compile ${HEADER} for another reason")
endif()
message(FATAL_ERROR "${PROBE} did not hold its layer rule")
