cmake_minimum_required(VERSION 3.25)
# Builds the consumer programs against the package installed in PREFIX and runs
# them. MODE cmake: find_package(Quillmere) and Quillmere::quillmere, C and C++,
# the entry points called over a stand-in device tree. MODE pkg-config: the C
# program compiled with the flags of quillmere.pc. MODE hardware: the entry
# points called on the machine's own devices, only when QM_TEST_HARDWARE=1.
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

# Configures and builds the consumers in WORK with find_package(Quillmere).
function(build_cmake_consumer)
  run(COMMAND ${CMAKE_COMMAND} -S "${SOURCE}" -B "${WORK}" "-DCMAKE_PREFIX_PATH=${PREFIX}"
              "-DCMAKE_C_COMPILER=${CC}" "-DCMAKE_CXX_COMPILER=${CXX}"
              "-DCMAKE_C_FLAGS=${FLAGS}" "-DCMAKE_CXX_FLAGS=${FLAGS}" "-DCMAKE_EXE_LINKER_FLAGS=${FLAGS}"
              "-DQM_CONSUMER_HAS_UPDATE=${HAS_UPDATE}" "-DQM_EXAMPLE_SOURCE=${EXAMPLE}")
  file(STRINGS "${WORK}/CMakeCache.txt" found REGEX "^Quillmere_DIR:")
  if(NOT found STREQUAL "Quillmere_DIR:PATH=${PREFIX}/${LIBDIR}/cmake/Quillmere")
    message(FATAL_ERROR "the package was not taken from the test prefix: ${found}")
  endif()
  run(COMMAND ${CMAKE_COMMAND} --build "${WORK}")
endfunction()

# A stand-in for /sys and /dev under `root`, laid out as the kernel lays out a
# hidraw node: one bootloader (USB 04d8:003c) whose node is a plain file, so
# that every report the library writes to it stays there to be looked at.
function(make_stand_in_tree root)
  set(hid "${root}/sys/devices/virtual/misc/uhid/0003:04D8:003C.0001")
  file(MAKE_DIRECTORY "${hid}/hidraw/hidraw0" "${root}/sys/class/hidraw" "${root}/dev")
  file(WRITE "${hid}/uevent" "DRIVER=hid-generic\nHID_ID=0003:000004D8:0000003C\nHID_NAME=Stand-in bootloader\n")
  file(CREATE_LINK "../.." "${hid}/hidraw/hidraw0/device" SYMBOLIC)
  file(CREATE_LINK "${hid}/hidraw/hidraw0" "${root}/sys/class/hidraw/hidraw0" SYMBOLIC)
  file(WRITE "${root}/dev/hidraw0" "")
endfunction()

if(MODE STREQUAL "cmake")
  build_cmake_consumer()
  run(COMMAND "${WORK}/consumer_cxx" EXPECT "linked")
  # The entry points run for real on the shipped backend, pointed at the
  # stand-in tree: they find the node, the update queries it (a plain file
  # gives no answer a device would), and each call ends with one reset report.
  # Each report is written from the start of the file, so the last one is what
  # it holds.
  make_stand_in_tree("${WORK}/root")
  run(COMMAND ${CMAKE_COMMAND} -E env "QUILLMERE_HIDRAW_ROOT=${WORK}/root" "${WORK}/consumer" --call
      EXPECT "IssueDeviceReset.*found device in bootload.*Before QueryDevice.*After QueryDevice.*linked")
  file(READ "${WORK}/root/dev/hidraw0" written HEX)
  string(REPEAT "00" 63 zeros)
  if(NOT written STREQUAL "0008${zeros}")
    message(FATAL_ERROR "the stand-in node does not hold one reset report: ${written}")
  endif()
  # The session library, installed, over a simulated device: the example opens
  # it, queries it and refuses a HEX file that is not there.
  if(EXAMPLE)
    execute_process(COMMAND "${WORK}/update" "sim:installed" "${WORK}/missing.hex"
                    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
    if(NOT rc EQUAL 1 OR NOT err MATCHES "QM_ERR_HEX_FILE: the HEX file .*missing.hex could not be opened")
      message(FATAL_ERROR "the example over the installed session library: exit ${rc}\n${out}\n${err}")
    endif()
  endif()
elseif(MODE STREQUAL "hardware")
  # The same calls against the machine's own devices: they reset an attached
  # bootloader. Only on request.
  if(NOT "$ENV{QM_TEST_HARDWARE}" STREQUAL "1")
    message(STATUS "hardware tests are off: set QM_TEST_HARDWARE=1 to run this one against the attached device")
    return()
  endif()
  build_cmake_consumer()
  run(COMMAND ${CMAKE_COMMAND} -E env --unset=QUILLMERE_HIDRAW_ROOT "${WORK}/consumer" --call
      EXPECT "inside the firmware update dll - IssueDeviceReset.*linked")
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
