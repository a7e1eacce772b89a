# Writes the seeds with make_seeds.py and compares each with the committed
# one: the script and the player read one table of operations, and a seed
# that no longer encodes what the script says fails here. SCRIPT and CORPUS
# name another generator and its corpus (make_binary_seeds.py, binary_corpus).
#
#   cmake -DPYTHON=<python3> -DSOURCE_DIR=<fuzz> -DWORK_DIR=<dir>
#         [-DSCRIPT=<generator>] [-DCORPUS=<corpus folder>] -P check_seeds.cmake
if(NOT SCRIPT)
  set(SCRIPT make_seeds.py)
endif()
if(NOT CORPUS)
  set(CORPUS corpus)
endif()
file(REMOVE_RECURSE "${WORK_DIR}")
execute_process(COMMAND "${PYTHON}" "${SOURCE_DIR}/${SCRIPT}" "${WORK_DIR}"
  RESULT_VARIABLE result)
if(NOT result STREQUAL "0")
  message(FATAL_ERROR "${SCRIPT} failed: ${result}")
endif()
file(GLOB seeds RELATIVE "${WORK_DIR}" "${WORK_DIR}/seed_*")
if(NOT seeds)
  message(FATAL_ERROR "make_seeds.py wrote no seeds")
endif()
foreach(seed IN LISTS seeds)
  file(SHA1 "${WORK_DIR}/${seed}" written)
  if(NOT EXISTS "${SOURCE_DIR}/${CORPUS}/${seed}")
    message(FATAL_ERROR "${seed} is not in the committed ${CORPUS}")
  endif()
  file(SHA1 "${SOURCE_DIR}/${CORPUS}/${seed}" committed)
  if(NOT written STREQUAL committed)
    message(FATAL_ERROR "${seed} differs from the committed one")
  endif()
endforeach()
