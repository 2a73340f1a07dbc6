cmake_minimum_required(VERSION 3.25)
# The README's example program, run as a user would: an update of a simulated
# device from the example firmware, and one from a file that is not there.
#   cmake [-DCLI=<quillmere>] -DEXAMPLE=<update> -DWORK=<folder> [-DEMULATOR=<wine-run.sh>] -P run_example.cmake
# Without CLI (the Windows build has no command-line host to write the example
# firmware) only the second case runs.
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}")
if(DEFINED CLI)
  set(hex "${WORK}/example.hex")
  execute_process(COMMAND "${CLI}" make-example "${hex}" RESULT_VARIABLE rc OUTPUT_QUIET)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "make-example failed")
  endif()

  execute_process(COMMAND ${EMULATOR} "${EXAMPLE}" "sim:readme-example?busy-after-erase=3000" "${hex}"
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  string(REPLACE "\r" "" out "${out}")
  if(NOT rc EQUAL 0 OR NOT out MATCHES "programmed: [0-9]+ bytes\nverified: [0-9]+ bytes\nfirmware updated\n")
    message(FATAL_ERROR "the example failed (${rc}):\n${out}\n${err}")
  endif()
endif()

execute_process(COMMAND ${EMULATOR} "${EXAMPLE}" "sim:readme-example" "${WORK}/missing.hex"
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 1 OR NOT err MATCHES "update: QM_ERR_HEX_FILE: the HEX file .*missing.hex could not be opened")
  message(FATAL_ERROR "a missing file: exit ${rc}:\n${out}\n${err}")
endif()
message(STATUS "${out}")
