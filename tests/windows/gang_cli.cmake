cmake_minimum_required(VERSION 3.25)
# quillmere.exe updates several simulated devices at once under wine: the
# gang runner's threads on the Windows build, and its JSON object.
#   cmake -DEMULATOR=<wine-run.sh> -DCLI=<quillmere.exe> -DWORK=<folder> -P gang_cli.cmake
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}")
# An absolute path that starts with '/' (wine maps it to the Unix file): it
# must be read as a file, not as a Windows-style /OPTION.
set(hex "${WORK}/example.hex")
execute_process(COMMAND ${EMULATOR} "${CLI}" make-example "${hex}" WORKING_DIRECTORY "${WORK}" RESULT_VARIABLE rc OUTPUT_QUIET ERROR_QUIET)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "make-example failed (${rc})")
endif()
execute_process(COMMAND ${EMULATOR} "${CLI}" --simulate --virtual-clock --sim-count 3 --json update --all "${hex}"
                WORKING_DIRECTORY "${WORK}" RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
string(JSON count ERROR_VARIABLE jerr LENGTH "${out}" devices)
if(NOT rc EQUAL 0 OR jerr OR NOT count EQUAL 3)
  message(FATAL_ERROR "the gang update failed (exit ${rc}, ${count} devices ${jerr}):\n${out}\n${err}")
endif()
foreach(i RANGE 2)
  string(JSON state GET "${out}" devices ${i} device_state)
  if(NOT state STREQUAL "reset")
    message(FATAL_ERROR "device ${i} is ${state}:\n${out}")
  endif()
endforeach()
# --device twice, one of them not attached: exit 2, the other one updated.
execute_process(COMMAND ${EMULATOR} "${CLI}" --simulate --virtual-clock --sim-count 2 --json --device sim:quillmere-1
                        --device "\\\\?\\hid#none" update "${hex}"
                WORKING_DIRECTORY "${WORK}" RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
string(JSON first ERROR_VARIABLE jerr GET "${out}" devices 0 result)
if(NOT rc EQUAL 2 OR NOT first STREQUAL "success")
  message(FATAL_ERROR "a partial failure: exit ${rc}, first device ${first} ${jerr}:\n${out}\n${err}")
endif()
