cmake_minimum_required(VERSION 3.25)
# Builds the consumer programs against the package installed in PREFIX and runs
# them. MODE cmake: find_package(Quillmere) and Quillmere::quillmere, C and C++.
# MODE pkg-config: the C program compiled with the flags of quillmere.pc.
separate_arguments(flags UNIX_COMMAND "${FLAGS}")
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}")

function(run)
  cmake_parse_arguments(RUN "" "EXPECT" "COMMAND" ${ARGN})
  execute_process(COMMAND ${RUN_COMMAND} OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "failed (${rc}): ${RUN_COMMAND}\n${out}\n${err}")
  endif()
  if(RUN_EXPECT AND NOT out MATCHES "${RUN_EXPECT}")
    message(FATAL_ERROR "${RUN_COMMAND}: output lacks '${RUN_EXPECT}':\n${out}")
  endif()
  message(STATUS "${RUN_COMMAND}\n${out}")
endfunction()

if(MODE STREQUAL "cmake")
  run(COMMAND ${CMAKE_COMMAND} -S "${SOURCE}" -B "${WORK}" "-DCMAKE_PREFIX_PATH=${PREFIX}"
              "-DCMAKE_C_COMPILER=${CC}" "-DCMAKE_CXX_COMPILER=${CXX}"
              "-DCMAKE_C_FLAGS=${FLAGS}" "-DCMAKE_CXX_FLAGS=${FLAGS}" "-DCMAKE_EXE_LINKER_FLAGS=${FLAGS}"
              "-DQM_CONSUMER_HAS_UPDATE=${HAS_UPDATE}")
  file(STRINGS "${WORK}/CMakeCache.txt" found REGEX "^Quillmere_DIR:")
  if(NOT found STREQUAL "Quillmere_DIR:PATH=${PREFIX}/${LIBDIR}/cmake/Quillmere")
    message(FATAL_ERROR "the package was not taken from the test prefix: ${found}")
  endif()
  run(COMMAND ${CMAKE_COMMAND} --build "${WORK}")
  run(COMMAND "${WORK}/consumer_cxx" EXPECT "linked")
  # Runs the entry points for real: no device here, so they find nothing.
  run(COMMAND "${WORK}/consumer" --call EXPECT "inside the firmware update dll - IssueDeviceReset.*linked")
elseif(MODE STREQUAL "pkg-config")
  set(pc_env "PKG_CONFIG_LIBDIR=${PREFIX}/${LIBDIR}/pkgconfig")
  execute_process(COMMAND ${CMAKE_COMMAND} -E env ${pc_env} ${PKG_CONFIG} --cflags --libs quillmere
                  OUTPUT_VARIABLE pc OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "pkg-config does not know quillmere")
  endif()
  separate_arguments(pc UNIX_COMMAND "${pc}")
  run(COMMAND ${CC} -std=c99 -Wall -Wextra -Wpedantic -Werror ${flags} "${SOURCE}/consumer.c" ${pc}
              -o "${WORK}/consumer")
  run(COMMAND ${CMAKE_COMMAND} -E env "LD_LIBRARY_PATH=${PREFIX}/${LIBDIR}" "${WORK}/consumer" EXPECT "linked")
else()
  message(FATAL_ERROR "MODE must be cmake or pkg-config")
endif()
