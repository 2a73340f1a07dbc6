cmake_minimum_required(VERSION 3.25)
# The layer check must be able to fail, for each way an include can go against
# the folder order: in a copy of src/, include/ and cli/, one planted include at
# a time is refused, with its place named, and the copy passes again once the
# file is restored.
#   cmake -DSOURCE=<repository> -DWORK=<scratch folder> -P upward_include.cmake
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}")
foreach(folder src include cli)
  file(COPY "${SOURCE}/${folder}" DESTINATION "${WORK}")
endforeach()

function(run_check out_rc out_text)
  execute_process(COMMAND bash "${SOURCE}/scripts/check-layers.sh" "${WORK}" RESULT_VARIABLE rc OUTPUT_VARIABLE text)
  set(${out_rc} "${rc}" PARENT_SCOPE)
  set(${out_text} "${text}" PARENT_SCOPE)
endfunction()

run_check(rc out)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the unchanged copy does not pass:\n${out}")
endif()

# Each case (tests/layers/planted_cases.txt, which the build's own refusal
# takes too): the file, the include line planted at its end, and what the
# refusal must say (a regular expression).
file(STRINGS "${CMAKE_CURRENT_LIST_DIR}/planted_cases.txt" cases REGEX "^[^#]")
foreach(c IN LISTS cases)
  string(REPLACE "|" ";" c "${c}")
  list(GET c 0 name)
  list(GET c 1 file)
  list(GET c 2 line)
  list(GET c 3 expected)
  file(READ "${WORK}/${file}" original)
  file(APPEND "${WORK}/${file}" "${line}\n")
  run_check(rc out)
  file(WRITE "${WORK}/${file}" "${original}")
  if(rc EQUAL 0)
    message(FATAL_ERROR "${name}: '${line}' in ${file} passed the check:\n${out}")
  endif()
  if(NOT out MATCHES "${expected}")
    message(FATAL_ERROR "${name}: the refusal does not name the include (${expected}):\n${out}")
  endif()
  if(NOT out MATCHES "check-layers: 1 include\\(s\\) against")
    message(FATAL_ERROR "${name}: more than the planted include was refused:\n${out}")
  endif()
  message(STATUS "${name}: refused")
endforeach()
run_check(rc out)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the restored copy does not pass:\n${out}")
endif()
