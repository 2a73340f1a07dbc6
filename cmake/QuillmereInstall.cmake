# What `cmake --install` puts where (Linux): the shared library and its public
# header, the CMake package (find_package(Quillmere), Quillmere::quillmere), the
# pkg-config file, the udev rule that opens the device to the logged-in user,
# and the command-line host when the build has one.
if(WIN32)
  return()
endif()

include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(QM_UDEV_RULES_DIR "lib/udev/rules.d" CACHE STRING
    "Where the udev rule is installed; a relative path is taken under the install prefix")
set(QM_CMAKE_PACKAGE_DIR "${CMAKE_INSTALL_LIBDIR}/cmake/Quillmere")

install(TARGETS quillmere_shared EXPORT QuillmereTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES ${PROJECT_SOURCE_DIR}/include/quillmere.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${PROJECT_SOURCE_DIR}/udev/70-quillmere.rules DESTINATION ${QM_UDEV_RULES_DIR})

# CMake package, relocatable: every path in it is relative to where it lies.
install(EXPORT QuillmereTargets NAMESPACE Quillmere:: DESTINATION ${QM_CMAKE_PACKAGE_DIR})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/QuillmereConfig.cmake.in
                              ${PROJECT_BINARY_DIR}/QuillmereConfig.cmake
                              INSTALL_DESTINATION ${QM_CMAKE_PACKAGE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/QuillmereConfigVersion.cmake
                                 COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/QuillmereConfig.cmake ${PROJECT_BINARY_DIR}/QuillmereConfigVersion.cmake
        DESTINATION ${QM_CMAKE_PACKAGE_DIR})

# pkg-config file, relocatable too: its prefix is found from its own place, so
# `cmake --install --prefix` elsewhere still gives a working file.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(QM_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
  set(QM_PC_LIBDIR "${CMAKE_INSTALL_LIBDIR}")
else()
  file(RELATIVE_PATH QM_PC_UP "/prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/prefix")
  string(REGEX REPLACE "/$" "" QM_PC_UP "${QM_PC_UP}")
  set(QM_PC_PREFIX "\${pcfiledir}/${QM_PC_UP}")
  set(QM_PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
endif()
if(IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  set(QM_PC_INCLUDEDIR "${CMAKE_INSTALL_INCLUDEDIR}")
else()
  set(QM_PC_INCLUDEDIR "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/quillmere.pc.in ${PROJECT_BINARY_DIR}/quillmere.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/quillmere.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# The command-line host, target `quillmere`, once the build has it. Decided at
# the end of the top directory, so the order of add_subdirectory() calls does
# not matter.
function(qm_install_command_line_host)
  if(TARGET quillmere)
    install(TARGETS quillmere RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
endfunction()
cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL qm_install_command_line_host)
