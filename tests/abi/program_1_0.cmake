# (Included by tests/abi/tests.cmake, and by tests/packaging/ for the 64-bit
# Windows build, which has no other tests of this folder.)
# A program of 1.0: built against the 1.0 header as released (tests/abi/1.0;
# its own include directory comes before the library's) and run against the
# library of this build, through every call that takes a struct.
add_executable(program_1_0 ${CMAKE_CURRENT_LIST_DIR}/program_1_0.c)
set_target_properties(program_1_0 PROPERTIES C_STANDARD 11 C_STANDARD_REQUIRED ON C_EXTENSIONS OFF)
target_include_directories(program_1_0 BEFORE PRIVATE ${CMAKE_CURRENT_LIST_DIR}/1.0)
target_link_libraries(program_1_0 PRIVATE Quillmere::session)
target_compile_options(program_1_0 PRIVATE -Wall -Wextra -Wpedantic $<$<BOOL:${QM_WERROR}>:-Werror>)
if(WIN32)
  add_custom_command(TARGET program_1_0 POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E copy_if_different $<TARGET_FILE:QuillmereSession> $<TARGET_FILE_DIR:program_1_0>)
endif()
file(MAKE_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/program-1.0)
add_test(NAME abi.program_1_0 COMMAND program_1_0 .
         WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/program-1.0)
set_tests_properties(abi.program_1_0 PROPERTIES
                     PASS_REGULAR_EXPRESSION "every call that takes a struct works as 1.0 has it")
