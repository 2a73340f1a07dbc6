# The production line (cli/line): jobs, serial values, the store on SQLite and
# on a PostgreSQL server of the tests' own, the station in-process over
# simulated devices, and stations as processes (many at once, killed, the
# server stopped under them, a full disk).
add_library(qm_line_test_support STATIC EXCLUDE_FROM_ALL ${CMAKE_CURRENT_LIST_DIR}/pg_server.cpp
            ${CMAKE_CURRENT_LIST_DIR}/line_fixture.cpp ${CMAKE_CURRENT_LIST_DIR}/engines.cpp)
target_include_directories(qm_line_test_support PUBLIC ${CMAKE_CURRENT_LIST_DIR} ${PROJECT_SOURCE_DIR}/tests)
target_link_libraries(qm_line_test_support PUBLIC qm_line qm_example_device PRIVATE qm_warnings)

# The station's own threads (devices, the record writer, the start's
# bookkeeping, numbers asked for at once) and the store's connections from
# many threads: the `tsan` preset runs these.
add_executable(qm_line_thread_tests ${CMAKE_CURRENT_LIST_DIR}/../test_main_plain.cpp
               ${CMAKE_CURRENT_LIST_DIR}/station_test.cpp ${CMAKE_CURRENT_LIST_DIR}/store_test.cpp)
target_link_libraries(qm_line_thread_tests PRIVATE qm_line_test_support qm_line quillmere_core qm_host qm_sim GTest::gtest
                      qm_warnings)
include(GoogleTest)
if(QM_CONCURRENCY_TESTS_ONLY)
  gtest_discover_tests(qm_line_thread_tests DISCOVERY_TIMEOUT 60 PROPERTIES LABELS concurrency TIMEOUT 300)
  return()
endif()

add_executable(qm_line_tests ${CMAKE_CURRENT_LIST_DIR}/../test_main_plain.cpp
               ${CMAKE_CURRENT_LIST_DIR}/serial_test.cpp ${CMAKE_CURRENT_LIST_DIR}/job_test.cpp
               ${CMAKE_CURRENT_LIST_DIR}/store_test.cpp ${CMAKE_CURRENT_LIST_DIR}/station_test.cpp
               ${CMAKE_CURRENT_LIST_DIR}/station_process_test.cpp)
target_compile_definitions(qm_line_tests PRIVATE QM_TEST_QUILLMERE="$<TARGET_FILE:quillmere>")
target_link_libraries(qm_line_tests PRIVATE qm_line_test_support qm_line quillmere_core qm_host qm_sim GTest::gtest qm_warnings)
add_dependencies(qm_line_tests quillmere)
gtest_discover_tests(qm_line_tests DISCOVERY_TIMEOUT 60 PROPERTIES LABELS line TIMEOUT 300)
