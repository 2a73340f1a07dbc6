# The session library's binary interface: the DLL's ordinals, and the shared
# library's ABI against the checked-in baseline (abidiff).

set(QM_SESSION_DEF_SOURCE ${PROJECT_SOURCE_DIR}/win/QuillmereSession.def)
set(QM_ABI_CHECK_DEF -DDEF=${QM_SESSION_DEF_SOURCE} -DHEADER=${PROJECT_SOURCE_DIR}/include/quillmere/session.h
                     -DRELEASED=${CMAKE_CURRENT_LIST_DIR}/released-ordinals.txt -P ${CMAKE_CURRENT_LIST_DIR}/check_def.cmake)
add_test(NAME abi.ordinals COMMAND ${CMAKE_COMMAND} -DMAJOR=${PROJECT_VERSION_MAJOR} ${QM_ABI_CHECK_DEF})
# The .def of 1.x at a release of 2.0 (the DLL's name without the major) is refused.
add_test(NAME abi.dll_name_carries_the_major COMMAND ${CMAKE_COMMAND} -DMAJOR=2 ${QM_ABI_CHECK_DEF})
# CMake wraps a message's lines where the paths in it end, which depends on
# where the tree is: the sentences below are matched with any word beginning a line.
set(qm_wrapped "[ \n]+")
set_tests_properties(abi.dll_name_carries_the_major PROPERTIES
                     PASS_REGULAR_EXPRESSION "major${qm_wrapped}version${qm_wrapped}2${qm_wrapped}is${qm_wrapped}QuillmereSession2[.]dll")
# The names themselves, for every major: the SONAME's number and the DLL's name.
if(TARGET QuillmereSession)
  set(qm_session_built $<TARGET_FILE_NAME:QuillmereSession>)
else()
  set(qm_session_built $<TARGET_SONAME_FILE_NAME:quillmere_session>)
endif()
add_test(NAME abi.library_names COMMAND ${CMAKE_COMMAND} -DSOURCE=${PROJECT_SOURCE_DIR} -DBUILT=${qm_session_built}
         -DMAJOR=${PROJECT_VERSION_MAJOR} -P ${CMAKE_CURRENT_LIST_DIR}/library_names_test.cmake)
# Each check can fail, with its own sentence.
foreach(plant_and_text
    "move|breaks 1[.]x:.*qm_status_name moved from its released @2 to @1"
    "drop|qm_reset is declared in the header but not in"
    "insert|qm_new_function is not declared in the header, yet declared functions follow it")
  string(REPLACE "|" ";" parts "${plant_and_text}")
  list(GET parts 0 plant)
  list(GET parts 1 text)
  string(REPLACE " " "${qm_wrapped}" text "${text}")
  add_test(NAME abi.ordinals_reject_${plant} COMMAND ${CMAKE_COMMAND} -DPLANT=${plant} ${QM_ABI_CHECK_DEF})
  set_tests_properties(abi.ordinals_reject_${plant} PROPERTIES PASS_REGULAR_EXPRESSION "${text}")
endforeach()

include(${CMAKE_CURRENT_LIST_DIR}/program_1_0.cmake)

# The library's record of the 1.0 layout agrees with the 1.0 header (compiled
# only: a difference fails the build), and the current header keeps the 1.0
# layout under -fshort-enums too (host/struct_rules.h, which the library
# compiles with the usual options).
add_library(abi_released_layout OBJECT ${CMAKE_CURRENT_LIST_DIR}/released_layout_test.cpp)
target_include_directories(abi_released_layout BEFORE PRIVATE ${CMAKE_CURRENT_LIST_DIR}/1.0)
target_link_libraries(abi_released_layout PRIVATE qm_host qm_warnings)
add_library(abi_short_enums OBJECT ${CMAKE_CURRENT_LIST_DIR}/struct_rules_probe.cpp)
target_compile_options(abi_short_enums PRIVATE -fshort-enums)
target_link_libraries(abi_short_enums PRIVATE qm_host qm_warnings)
# The same checks can fail: the 1.0 header under -fshort-enums (enumeration
# fields of one byte) moves the fields after them.
add_test(NAME abi.short_enums_refuses_enum_fields
  COMMAND ${CMAKE_CXX_COMPILER} -std=c++20 -fsyntax-only -fshort-enums -I${CMAKE_CURRENT_LIST_DIR}/1.0
          -I${PROJECT_BINARY_DIR}/layers/host -I${PROJECT_BINARY_DIR}/layers/protocol
          ${CMAKE_CURRENT_LIST_DIR}/struct_rules_probe.cpp)
set_tests_properties(abi.short_enums_refuses_enum_fields PROPERTIES WILL_FAIL FALSE
  PASS_REGULAR_EXPRESSION "qm_error_detail.code_space is not where release 1.0 has it")

# The ABI of libquillmere-session.so against the checked-in baseline
# (libquillmere-session.abi, from scripts/update-abi-baseline.sh), in the Linux
# builds with debug information and no sanitizer. The same check on a small
# library of its own shows it passing an added function and failing a changed
# struct and a removed function.
if(CMAKE_CROSSCOMPILING OR WIN32 OR QM_SANITIZE OR NOT CMAKE_BUILD_TYPE MATCHES "^(RelWithDebInfo|Debug)$")
  return()
endif()
find_program(QM_ABIDIFF abidiff)
find_program(QM_ABIDW abidw)
if(NOT QM_ABIDIFF OR NOT QM_ABIDW)
  message(FATAL_ERROR "abidiff and abidw (Debian's abigail-tools, scripts/install-deps.sh) are needed for the ABI tests")
endif()
set(QM_ABI_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/abi.sh)
add_test(NAME abi.session
         COMMAND bash ${QM_ABI_SCRIPT} check ${CMAKE_CURRENT_LIST_DIR}/libquillmere-session.abi
                 $<TARGET_FILE:quillmere_session> ${PROJECT_SOURCE_DIR}/include/quillmere)
set_tests_properties(abi.session PROPERTIES PASS_REGULAR_EXPRESSION "keeps the ABI|adds to the ABI within 1[.]x")

# The verdicts on a small library shaped as the session API (planted/): each
# variant makes one change, and the check must say what that change is.
set(QM_ABI_PLANTED ${CMAKE_CURRENT_BINARY_DIR}/abi-planted)
set(qm_abi_planted_cases
  "base|keeps the ABI"
  "APPENDED_FUNCTION|adds to the ABI within 1[.]x: 1 function"
  "APPENDED_STATUS|adds to the ABI within 1[.]x: 0 function"
  "APPENDED_FLAG|keeps the ABI"
  "APPENDED_FIELD|adds to the ABI within 1[.]x: 0 function"
  "FIELD_SWAP|breaks 1[.]x"
  "CHANGED_FIELD|breaks 1[.]x"
  "ELEMENT_GROWN|breaks 1[.]x"
  "INSERTED_STATUS|breaks 1[.]x"
  "REMOVED_FUNCTION|breaks 1[.]x")
# The swap once more, in a library of the next major version.
add_library(abi_sample_FIELD_SWAP_MAJOR2 SHARED ${CMAKE_CURRENT_LIST_DIR}/planted/sample.c)
target_include_directories(abi_sample_FIELD_SWAP_MAJOR2 PRIVATE ${CMAKE_CURRENT_LIST_DIR}/planted/include)
target_compile_definitions(abi_sample_FIELD_SWAP_MAJOR2 PRIVATE SAMPLE_FIELD_SWAP)
target_compile_options(abi_sample_FIELD_SWAP_MAJOR2 PRIVATE -g)
set_target_properties(abi_sample_FIELD_SWAP_MAJOR2 PROPERTIES OUTPUT_NAME sample C_VISIBILITY_PRESET hidden
                      SOVERSION 2 LIBRARY_OUTPUT_DIRECTORY ${QM_ABI_PLANTED}/FIELD_SWAP_MAJOR2)
foreach(case IN LISTS qm_abi_planted_cases)
  string(REPLACE "|" ";" case "${case}")
  list(GET case 0 variant)
  add_library(abi_sample_${variant} SHARED ${CMAKE_CURRENT_LIST_DIR}/planted/sample.c)
  target_include_directories(abi_sample_${variant} PRIVATE ${CMAKE_CURRENT_LIST_DIR}/planted/include)
  if(NOT variant STREQUAL "base")
    target_compile_definitions(abi_sample_${variant} PRIVATE SAMPLE_${variant})
  endif()
  target_compile_options(abi_sample_${variant} PRIVATE -g)
  # One name, one SONAME (libsample.so.1) for every variant, each in a folder of its own.
  set_target_properties(abi_sample_${variant} PROPERTIES OUTPUT_NAME sample C_VISIBILITY_PRESET hidden
                        SOVERSION 1 LIBRARY_OUTPUT_DIRECTORY ${QM_ABI_PLANTED}/${variant})
endforeach()
add_test(NAME abi.planted.baseline
         COMMAND bash ${QM_ABI_SCRIPT} dump $<TARGET_FILE:abi_sample_base> ${CMAKE_CURRENT_LIST_DIR}/planted/include
                 ${QM_ABI_PLANTED}/sample.abi)
set_tests_properties(abi.planted.baseline PROPERTIES FIXTURES_SETUP qm_abi_planted)
foreach(case IN LISTS qm_abi_planted_cases)
  string(REPLACE "|" ";" case "${case}")
  list(GET case 0 variant)
  list(GET case 1 verdict)
  add_test(NAME abi.planted.${variant}
           COMMAND bash ${QM_ABI_SCRIPT} check ${QM_ABI_PLANTED}/sample.abi $<TARGET_FILE:abi_sample_${variant}>
                   ${CMAKE_CURRENT_LIST_DIR}/planted/include)
  # The verdict on the last line, and nothing else there.
  set_tests_properties(abi.planted.${variant} PROPERTIES FIXTURES_REQUIRED qm_abi_planted
                       PASS_REGULAR_EXPRESSION "abi.sh: [^\n]* ${verdict}[^\n]*\n?$")
endforeach()
# What scripts/update-abi-baseline.sh runs: additions are taken in, a break
# only with a new major version.
add_test(NAME abi.baseline_refuses_a_break_within_the_major
         COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/take_in_test.sh ${QM_ABI_SCRIPT} ${QM_ABI_PLANTED}/sample.abi
                 ${CMAKE_CURRENT_LIST_DIR}/planted/include $<TARGET_FILE:abi_sample_APPENDED_FIELD>
                 $<TARGET_FILE:abi_sample_FIELD_SWAP> $<TARGET_FILE:abi_sample_FIELD_SWAP_MAJOR2>
                 ${CMAKE_CURRENT_BINARY_DIR}/abi-take-in)
set_tests_properties(abi.baseline_refuses_a_break_within_the_major PROPERTIES FIXTURES_REQUIRED qm_abi_planted)
