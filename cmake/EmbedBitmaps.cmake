# Bitmap resources of the module.
#
# The art sources resources/<name>.txt are the originals. tools/art_to_bmp
# turns them into the 16-colour .bmp files next to them, which are committed:
# the Windows build compiles them through resources/bitmaps.rc, the native
# build embeds the same bytes into the module (zelm_embed_bitmaps).
#
# Include after project(). Provides
#   zelm_embed_bitmaps(<out-var>)  rule for the generated .cpp that defines
#                                  moduleBitmaps[]; <out-var> gets its path
#   zelm_add_bitmap_checks()       ctest tests; call after enable_testing()
#   target "bitmaps"               regenerates the committed .bmp files and
#                                  docs/bitmaps.png after editing the art
# The tool must run on the build machine, so when cross-compiling it is not
# built, there are no checks, no "bitmaps" target and no embedding.

include_guard(GLOBAL)

get_filename_component(ZELM_BITMAP_ROOT "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)
set(ZELM_BITMAP_DIR "${ZELM_BITMAP_ROOT}/resources")

# id:name of every bitmap; resources/<name>.txt is the source of <name>.bmp.
set(ZELM_BITMAPS
  103:input_port
  104:output_port
  106:status_muted
  107:status_dc_offset
  108:status_dc_filter)

if(NOT CMAKE_CROSSCOMPILING AND NOT TARGET art_to_bmp)
  add_executable(art_to_bmp "${ZELM_BITMAP_ROOT}/tools/art_to_bmp.cpp")
  target_compile_features(art_to_bmp PRIVATE cxx_std_17)
  target_link_libraries(art_to_bmp PRIVATE stb_image_write)
endif()

# Splits an id:name entry of ZELM_BITMAPS.
macro(_zelm_bitmap_entry entry id_var name_var)
  string(REPLACE ":" ";" _zelm_pair "${entry}")
  list(GET _zelm_pair 0 ${id_var})
  list(GET _zelm_pair 1 ${name_var})
endmacro()

function(zelm_embed_bitmaps out_var)
  if(CMAKE_CROSSCOMPILING)
    message(FATAL_ERROR "zelm_embed_bitmaps needs the native art_to_bmp tool; "
      "a cross build gets its bitmaps from resources/bitmaps.rc")
  endif()
  set(output "${CMAKE_BINARY_DIR}/generated/embedded_bitmaps.cpp")
  get_property(done DIRECTORY PROPERTY ZELM_EMBEDDED_BITMAPS_RULE)
  if(NOT done)
    set(bitmap_arguments)
    set(bmps)
    foreach(entry IN LISTS ZELM_BITMAPS)
      _zelm_bitmap_entry("${entry}" id name)
      list(APPEND bitmap_arguments "${id}=${ZELM_BITMAP_DIR}/${name}.bmp")
      list(APPEND bmps "${ZELM_BITMAP_DIR}/${name}.bmp")
    endforeach()
    add_custom_command(OUTPUT "${output}"
      COMMAND "${CMAKE_COMMAND}" -E make_directory "${CMAKE_BINARY_DIR}/generated"
      COMMAND art_to_bmp --embed "${output}" ${bitmap_arguments}
      DEPENDS art_to_bmp ${bmps}
      COMMENT "Embedding the module bitmaps"
      VERBATIM)
    set_property(DIRECTORY PROPERTY ZELM_EMBEDDED_BITMAPS_RULE TRUE)
  endif()
  set(${out_var} "${output}" PARENT_SCOPE)
endfunction()

# One rejection test: art_to_bmp run with ARGN must fail with <expect>.
function(_zelm_add_rejection_test name expect output)
  string(REPLACE ";" "|" args "${ARGN}")
  add_test(NAME ${name}
    COMMAND "${CMAKE_COMMAND}" "-DTOOL=$<TARGET_FILE:art_to_bmp>" "-DARGS=${args}"
            "-DEXPECT=${expect}" "-DOUTPUT=${output}"
            -P "${ZELM_BITMAP_ROOT}/tests/bitmap_sources.cmake")
endfunction()

function(zelm_add_bitmap_checks)
  if(CMAKE_CROSSCOMPILING)
    return()
  endif()
  foreach(entry IN LISTS ZELM_BITMAPS)
    _zelm_bitmap_entry("${entry}" id name)
    add_test(NAME bitmap_source_matches.${name}
      COMMAND art_to_bmp --check "${ZELM_BITMAP_DIR}/${name}.txt"
              "${ZELM_BITMAP_DIR}/${name}.bmp")
  endforeach()

  set(bad "${ZELM_BITMAP_ROOT}/tests/data/bad_art")
  set(out "${CMAKE_CURRENT_BINARY_DIR}/bad_art_output")
  # Malformed sources: "<file name without .txt>|<expected message>".
  foreach(row
      "unknown_character|unknown_character.txt:7: unknown pixel character 'x' in column 3"
      "ragged_rows|ragged_rows.txt:7: row is 3 pixels wide, expected 4"
      "too_many_colours|too_many_colours.txt:18: more than 16 palette colours"
      "duplicate_palette_character|duplicate_palette_character.txt:4: palette character '#' is defined twice"
      "colour_out_of_range|colour_out_of_range.txt:3: colour value 256 of '#' is out of range"
      "blank_line_in_pixels|blank_line_in_pixels.txt:6: blank line inside the pixel rows"
      "no_pixel_rows|no_pixel_rows.txt: no pixel rows")
    string(REPLACE "|" ";" row "${row}")
    list(GET row 0 case)
    list(GET row 1 expect)
    _zelm_add_rejection_test(art_to_bmp_rejects_bad_sources.${case} "${expect}"
      "${out}.${case}.bmp" "${bad}/${case}.txt" "${out}.${case}.bmp")
  endforeach()

  # A BMP that does not match its source (the output port checked against
  # the input port's source) must fail the check.
  _zelm_add_rejection_test(art_to_bmp_check_detects_stale_bmp
    "output_port.bmp differs from what" "${out}.unused"
    --check "${ZELM_BITMAP_DIR}/input_port.txt" "${ZELM_BITMAP_DIR}/output_port.bmp")
  _zelm_add_rejection_test(art_to_bmp_rejects_bad_usage.wrong_argument_count "usage:"
    "${out}.unused" "${ZELM_BITMAP_DIR}/input_port.txt")
  _zelm_add_rejection_test(art_to_bmp_rejects_bad_usage.embed_non_bitmap
    "input_port.txt: not a BMP file" "${out}.cpp"
    --embed "${out}.cpp" "103=${ZELM_BITMAP_DIR}/input_port.txt")
endfunction()

if(NOT CMAKE_CROSSCOMPILING AND NOT TARGET bitmaps)
  set(_zelm_commands)
  set(_zelm_bmps)
  set(_zelm_sources)
  foreach(entry IN LISTS ZELM_BITMAPS)
    _zelm_bitmap_entry("${entry}" id name)
    list(APPEND _zelm_commands
      COMMAND art_to_bmp "${ZELM_BITMAP_DIR}/${name}.txt" "${ZELM_BITMAP_DIR}/${name}.bmp")
    list(APPEND _zelm_bmps "${ZELM_BITMAP_DIR}/${name}.bmp")
    list(APPEND _zelm_sources "${ZELM_BITMAP_DIR}/${name}.txt")
  endforeach()
  add_custom_target(bitmaps
    ${_zelm_commands}
    COMMAND art_to_bmp --png "${ZELM_BITMAP_ROOT}/docs/bitmaps.png" 16 ${_zelm_bmps}
    COMMENT "Regenerating resources/*.bmp and docs/bitmaps.png from the art sources"
    SOURCES ${_zelm_sources}
    VERBATIM)
endif()
