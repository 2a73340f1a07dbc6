# Runs the DLL host under the emulator and compares its standard output, which
# only the DLL writes to, with the expected text byte for byte.
# cmake -DEMULATOR=<wine-run.sh> -DHOST=<dll_host.exe> [-DHOST_ARGS=<args>] -DEXPECTED_STDOUT=<text> -P run_dll_host.cmake
cmake_minimum_required(VERSION 3.25)
execute_process(COMMAND "${EMULATOR}" "${HOST}" ${HOST_ARGS} OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc)
message(STATUS "host diagnostics:\n${err}")
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the host failed (${rc})")
endif()
if(NOT out STREQUAL EXPECTED_STDOUT)
  message(FATAL_ERROR "standard output was\n[${out}]\nexpected\n[${EXPECTED_STDOUT}]")
endif()
message(STATUS "standard output as expected: [${out}]")
