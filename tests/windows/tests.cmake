# Tests that only exist in the Windows build: the Win32 backend against real
# Win32 objects, the shipped DLL loaded by a host program, and the DLL's export
# and import tables. They run under wine through the build's emulator script.
if(NOT WIN32)
  return()
endif()

add_executable(win32_platform_tests windows/win32_platform_test.cpp)
target_include_directories(win32_platform_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(win32_platform_tests PRIVATE qm_platform qm_setupapi_search GTest::gtest_main qm_warnings)
add_test(NAME win32_platform_tests COMMAND win32_platform_tests)

# The host loads Quillmere.dll from its own folder, as a real host program would.
add_executable(dll_host windows/dll_host.cpp)
target_link_libraries(dll_host PRIVATE setupapi qm_warnings)
add_dependencies(dll_host Quillmere)
add_custom_command(TARGET dll_host POST_BUILD
  COMMAND ${CMAKE_COMMAND} -E copy_if_different $<TARGET_FILE:Quillmere> $<TARGET_FILE_DIR:dll_host>)
add_test(NAME dll_host_issue_reset
  COMMAND ${CMAKE_COMMAND} -DEMULATOR=${CMAKE_CROSSCOMPILING_EMULATOR} -DHOST=$<TARGET_FILE:dll_host>
          "-DEXPECTED_STDOUT=inside the firmware update dll - IssueDeviceReset"
          -P ${CMAKE_CURRENT_LIST_DIR}/run_dll_host.cmake)
set_tests_properties(dll_host_issue_reset PROPERTIES TIMEOUT 120)
add_test(NAME dll_host_update_without_device
  COMMAND ${CMAKE_COMMAND} -DEMULATOR=${CMAKE_CROSSCOMPILING_EMULATOR} -DHOST=$<TARGET_FILE:dll_host> -DHOST_ARGS=update
          "-DEXPECTED_STDOUT=looking for the device in bootload mode"
          -P ${CMAKE_CURRENT_LIST_DIR}/run_dll_host.cmake)
set_tests_properties(dll_host_update_without_device PROPERTIES TIMEOUT 120)

# The shipped DLL end to end over the real Win32 I/O path, against the device
# stand-in serving named pipes in a thread of the host. The host also links the
# library's core and the simulated platform, to run the same update in-process
# and compare the wire. One CTest test per case: the waits in the DLL are real.
add_executable(dll_device_tests
  windows/dll_device_test.cpp
  windows/standin/device_standin.cpp
  support/temp_file.cpp)
target_include_directories(dll_device_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/windows)
target_link_libraries(dll_device_tests PRIVATE quillmere_core qm_sim qm_example_device GTest::gtest_main
                      setupapi qm_warnings)
add_dependencies(dll_device_tests Quillmere)
add_custom_command(TARGET dll_device_tests POST_BUILD
  COMMAND ${CMAKE_COMMAND} -E copy_if_different $<TARGET_FILE:Quillmere> $<TARGET_FILE_DIR:dll_device_tests>)
foreach(case_and_bound
    "DeviceStandin.IsListedServesReopeningsAndLeavesNothingBehind:60"
    "ShippedDll.ResetSendsExactlyOneResetReport:90"
    "ShippedDll.UpdateProgramsTheDeviceAndMatchesTheSimulatedWire:150"
    "ShippedDll.DeviceFallingSilentInTheReadBackFailsTheUpdateInTime:180"
    "ShippedDll.UnlinkedPathFailsTheOpeningAndSendsNothing:60"
    "ShippedDll.UnreadableHardwareIdAheadIsPassedOver:150"
    "ShippedDll.LatinOneNameIsTakenInTheAnsiCodePage:150")
  string(REPLACE ":" ";" parts "${case_and_bound}")
  list(GET parts 0 case)
  list(GET parts 1 bound)
  add_test(NAME dll_device.${case} COMMAND dll_device_tests --gtest_filter=${case})
  set_tests_properties(dll_device.${case} PROPERTIES TIMEOUT ${bound})
endforeach()

find_program(QM_OBJDUMP NAMES ${CMAKE_CXX_COMPILER_TARGET}-objdump i686-w64-mingw32-objdump objdump REQUIRED)
set(QM_DEF_FILE ${PROJECT_SOURCE_DIR}/win/Quillmere.def)
add_test(NAME dll_tables
  COMMAND ${CMAKE_COMMAND} -DOBJDUMP=${QM_OBJDUMP} -DDLL=$<TARGET_FILE:Quillmere> -DDEF=${QM_DEF_FILE}
          -P ${CMAKE_CURRENT_LIST_DIR}/check_dll_tables.cmake)
# The check itself must be able to fail: a definition file that disagrees with
# the DLL (a wrong ordinal, a missing export) is rejected.
foreach(bad wrong_ordinal extra_export)
  add_test(NAME dll_tables_rejects_${bad}
    COMMAND ${CMAKE_COMMAND} -DOBJDUMP=${QM_OBJDUMP} -DDLL=$<TARGET_FILE:Quillmere>
            -DDEF=${CMAKE_CURRENT_LIST_DIR}/bad_defs/${bad}.def
            -P ${CMAKE_CURRENT_LIST_DIR}/check_dll_tables.cmake)
  set_tests_properties(dll_tables_rejects_${bad} PROPERTIES WILL_FAIL TRUE)
endforeach()
add_test(NAME dll_tables_rejects_runtime_import
  COMMAND ${CMAKE_COMMAND} -DOBJDUMP=${QM_OBJDUMP} -DDLL=$<TARGET_FILE:Quillmere> -DDEF=${QM_DEF_FILE}
          -DINJECT_IMPORT=libwinpthread-1.dll -P ${CMAKE_CURRENT_LIST_DIR}/check_dll_tables.cmake)
set_tests_properties(dll_tables_rejects_runtime_import PROPERTIES WILL_FAIL TRUE)

# The session DLL: exactly the functions its header documents, and only system DLLs imported.
get_property(QM_SESSION_DEF DIRECTORY ${PROJECT_SOURCE_DIR} PROPERTY QM_SESSION_DEF)
add_test(NAME dll_tables_session
  COMMAND ${CMAKE_COMMAND} -DOBJDUMP=${QM_OBJDUMP} -DDLL=$<TARGET_FILE:QuillmereSession> -DDEF=${QM_SESSION_DEF}
          -DHEADER=${PROJECT_SOURCE_DIR}/include/quillmere/session.h
          -P ${CMAKE_CURRENT_LIST_DIR}/check_dll_tables.cmake)

# The README's example program against QuillmereSession.dll under wine: it opens
# a simulated device, queries it and refuses a HEX file that is not there.
add_test(NAME example.update_under_wine
  COMMAND ${CMAKE_COMMAND} -DEMULATOR=${CMAKE_CROSSCOMPILING_EMULATOR} -DEXAMPLE=$<TARGET_FILE:qm_example_update>
          -DWORK=${CMAKE_CURRENT_BINARY_DIR}/example-run -P ${CMAKE_CURRENT_LIST_DIR}/../examples/run_example.cmake)
set_tests_properties(example.update_under_wine PROPERTIES TIMEOUT 120)

# quillmere.exe over the Win32 backend against the device stand-in.
add_executable(cli_device_tests windows/cli_device_test.cpp windows/standin/device_standin.cpp support/temp_file.cpp)
target_include_directories(cli_device_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/windows)
target_link_libraries(cli_device_tests PRIVATE qm_sim qm_example_device GTest::gtest_main setupapi qm_warnings)
add_dependencies(cli_device_tests quillmere)
add_custom_command(TARGET cli_device_tests POST_BUILD
  COMMAND ${CMAKE_COMMAND} -E copy_if_different $<TARGET_FILE:quillmere> $<TARGET_FILE_DIR:cli_device_tests>)
add_test(NAME cli_device_tests COMMAND cli_device_tests)
set_tests_properties(cli_device_tests PROPERTIES TIMEOUT 300)

# quillmere.exe with several simulated devices at once (the gang runner).
add_test(NAME cli.gang_under_wine
  COMMAND ${CMAKE_COMMAND} -DEMULATOR=${CMAKE_CROSSCOMPILING_EMULATOR} -DCLI=$<TARGET_FILE:quillmere>
          -DWORK=${CMAKE_CURRENT_BINARY_DIR}/gang-run -P ${CMAKE_CURRENT_LIST_DIR}/gang_cli.cmake)
set_tests_properties(cli.gang_under_wine PROPERTIES TIMEOUT 120)

# quillmere.exe with names beyond ASCII for every file it reads and writes.
add_test(NAME cli.odd_names_under_wine
  COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/odd_names_test.sh ${CMAKE_CROSSCOMPILING_EMULATOR} $<TARGET_FILE:quillmere>
          ${CMAKE_CURRENT_BINARY_DIR}/odd-names)
set_tests_properties(cli.odd_names_under_wine PROPERTIES TIMEOUT 300)

# hid.dll and cfgmgr32.dll come from the system folder only: a host in a folder
# that also holds DLLs of those names (planted/) must not load them.
set(QM_PLANTED_DIR ${CMAKE_CURRENT_BINARY_DIR}/planted)
foreach(planted hid cfgmgr32)
  add_library(planted_${planted} SHARED windows/planted/planted_dll.c)
  set_target_properties(planted_${planted} PROPERTIES PREFIX "" OUTPUT_NAME ${planted}
                        RUNTIME_OUTPUT_DIRECTORY ${QM_PLANTED_DIR})
endforeach()
add_executable(system_dll_host windows/planted/system_dll_host.cpp)
target_include_directories(system_dll_host PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/windows)
target_link_libraries(system_dll_host PRIVATE qm_platform qm_warnings)
set_target_properties(system_dll_host PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${QM_PLANTED_DIR})
add_dependencies(system_dll_host planted_hid planted_cfgmgr32)
add_test(NAME system_dlls_from_the_system_folder COMMAND system_dll_host)
set_tests_properties(system_dlls_from_the_system_folder PROPERTIES TIMEOUT 120)
