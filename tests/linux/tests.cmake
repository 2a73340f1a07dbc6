# Linux: the shared library's exports, and the installed package used from C and C++.

get_target_property(QM_EXPORTED quillmere_shared QM_EXPORTED_FUNCTIONS)

add_test(NAME quillmere.exports
         COMMAND ${CMAKE_COMMAND} -DNM=${CMAKE_NM} -DLIBRARY=$<TARGET_FILE:quillmere_shared>
                 "-DEXPECTED=${QM_EXPORTED}" -P ${CMAKE_CURRENT_SOURCE_DIR}/linux/check_exports.cmake)

# The session library exports exactly the functions its header documents; the
# check fails when the header and the library disagree.
add_test(NAME quillmere_session.exports
         COMMAND ${CMAKE_COMMAND} -DNM=${CMAKE_NM} -DLIBRARY=$<TARGET_FILE:quillmere_session>
                 -DHEADER=${PROJECT_SOURCE_DIR}/include/quillmere/session.h
                 -P ${CMAKE_CURRENT_SOURCE_DIR}/linux/check_exports.cmake)
add_test(NAME quillmere_session.exports_rejects_an_undocumented_name
         COMMAND ${CMAKE_COMMAND} -DNM=${CMAKE_NM} -DLIBRARY=$<TARGET_FILE:quillmere_session>
                 -DHEADER=${PROJECT_SOURCE_DIR}/include/quillmere/session.h -DEXTRA=qm_not_in_the_library
                 -P ${CMAKE_CURRENT_SOURCE_DIR}/linux/check_exports.cmake)
set_tests_properties(quillmere_session.exports_rejects_an_undocumented_name PROPERTIES WILL_FAIL TRUE)

# The package, installed into a prefix of its own under the build tree.
set(QM_TEST_PREFIX "${CMAKE_CURRENT_BINARY_DIR}/package-test/prefix")
add_test(NAME quillmere.package.install
         COMMAND ${CMAKE_COMMAND} -DBUILD_DIR=${PROJECT_BINARY_DIR} -DPREFIX=${QM_TEST_PREFIX}
                 -DLIBDIR=${CMAKE_INSTALL_LIBDIR} -DINCLUDEDIR=${CMAKE_INSTALL_INCLUDEDIR}
                 -P ${CMAKE_CURRENT_SOURCE_DIR}/linux/install_package.cmake)
set_tests_properties(quillmere.package.install PROPERTIES FIXTURES_SETUP qm_installed)

# The consumers are built with the library's sanitizers, which must be loaded first.
set(QM_CONSUMER_FLAGS "")
if(QM_SANITIZE)
  set(QM_CONSUMER_FLAGS "-fsanitize=${QM_SANITIZE}")
endif()
set(QM_CONSUMER_HAS_UPDATE OFF)
if("PerformFirmwareUpdate" IN_LIST QM_EXPORTED)
  set(QM_CONSUMER_HAS_UPDATE ON)
endif()

add_test(NAME quillmere.package.cmake_consumer
         COMMAND ${CMAKE_COMMAND} -DMODE=cmake -DPREFIX=${QM_TEST_PREFIX}
                 -DSOURCE=${CMAKE_CURRENT_SOURCE_DIR}/linux/consumer
                 -DWORK=${CMAKE_CURRENT_BINARY_DIR}/package-test/cmake-consumer
                 -DCC=${CMAKE_C_COMPILER} -DCXX=${CMAKE_CXX_COMPILER} "-DFLAGS=${QM_CONSUMER_FLAGS}"
                 -DHAS_UPDATE=${QM_CONSUMER_HAS_UPDATE} -DLIBDIR=${CMAKE_INSTALL_LIBDIR}
                 -DEXAMPLE=${PROJECT_SOURCE_DIR}/examples/update.c
                 -P ${CMAKE_CURRENT_SOURCE_DIR}/linux/run_consumer.cmake)
set_tests_properties(quillmere.package.cmake_consumer PROPERTIES FIXTURES_REQUIRED qm_installed TIMEOUT 300)

# Each library asked for by its own version: the session library 1.x, the
# contract library 0.x, the release with components.
add_test(NAME quillmere.package.versions_consumer
         COMMAND ${CMAKE_COMMAND} -DPREFIX=${QM_TEST_PREFIX} -DSOURCE=${CMAKE_CURRENT_SOURCE_DIR}/linux/versions_consumer
                 -DWORK=${CMAKE_CURRENT_BINARY_DIR}/package-test/versions-consumer -DSESSION=${PROJECT_VERSION}
                 -DCONTRACT=${QM_CONTRACT_VERSION} -DCC=${CMAKE_C_COMPILER} "-DFLAGS=${QM_CONSUMER_FLAGS}"
                 -P ${CMAKE_CURRENT_SOURCE_DIR}/linux/versions_consumer.cmake)
set_tests_properties(quillmere.package.versions_consumer PROPERTIES FIXTURES_REQUIRED qm_installed TIMEOUT 600)

# Against a device attached to this machine: skipped unless QM_TEST_HARDWARE=1
# is set when the tests run (label `hardware`: ctest -L hardware).
add_test(NAME quillmere.hardware.consumer
         COMMAND ${CMAKE_COMMAND} -DMODE=hardware -DPREFIX=${QM_TEST_PREFIX}
                 -DSOURCE=${CMAKE_CURRENT_SOURCE_DIR}/linux/consumer
                 -DWORK=${CMAKE_CURRENT_BINARY_DIR}/package-test/hardware-consumer
                 -DCC=${CMAKE_C_COMPILER} -DCXX=${CMAKE_CXX_COMPILER} "-DFLAGS=${QM_CONSUMER_FLAGS}"
                 -DHAS_UPDATE=${QM_CONSUMER_HAS_UPDATE} -DLIBDIR=${CMAKE_INSTALL_LIBDIR}
                 -P ${CMAKE_CURRENT_SOURCE_DIR}/linux/run_consumer.cmake)
set_tests_properties(quillmere.hardware.consumer PROPERTIES
                     FIXTURES_REQUIRED qm_installed TIMEOUT 300 LABELS hardware
                     SKIP_REGULAR_EXPRESSION "hardware tests are off")

find_program(QM_PKG_CONFIG pkg-config)
if(QM_PKG_CONFIG)
  add_test(NAME quillmere.package.pkgconfig_consumer
           COMMAND ${CMAKE_COMMAND} -DMODE=pkg-config -DPREFIX=${QM_TEST_PREFIX}
                   -DSOURCE=${CMAKE_CURRENT_SOURCE_DIR}/linux/consumer
                   -DWORK=${CMAKE_CURRENT_BINARY_DIR}/package-test/pkgconfig-consumer
                   -DCC=${CMAKE_C_COMPILER} "-DFLAGS=${QM_CONSUMER_FLAGS}" -DPKG_CONFIG=${QM_PKG_CONFIG}
                   -DLIBDIR=${CMAKE_INSTALL_LIBDIR}
                   -P ${CMAKE_CURRENT_SOURCE_DIR}/linux/run_consumer.cmake)
  set_tests_properties(quillmere.package.pkgconfig_consumer PROPERTIES FIXTURES_REQUIRED qm_installed TIMEOUT 120)
else()
  message(STATUS "pkg-config not found: the pkg-config consumer test is left out")
endif()

# The command-line host over the real backend and stand-in hidraw nodes.
if(TARGET quillmere)
  add_executable(cli_nodes_tests linux/cli_nodes_test.cpp support/temp_file.cpp)
  target_include_directories(cli_nodes_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
  get_property(qm_udev_rule_installed DIRECTORY ${PROJECT_SOURCE_DIR} PROPERTY QM_UDEV_RULE_INSTALLED)
  target_compile_definitions(cli_nodes_tests PRIVATE QM_CLI_PATH="$<TARGET_FILE:quillmere>"
                                                     QM_UDEV_RULE_INSTALLED="${qm_udev_rule_installed}"
                                                     QM_SOURCE_DIR="${PROJECT_SOURCE_DIR}" QM_BINARY_DIR="${PROJECT_BINARY_DIR}")
  target_link_libraries(cli_nodes_tests PRIVATE qm_sim qm_example_device GTest::gtest_main qm_warnings)
  add_dependencies(cli_nodes_tests quillmere)
  gtest_discover_tests(cli_nodes_tests DISCOVERY_TIMEOUT 60)
endif()
