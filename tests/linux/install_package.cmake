cmake_minimum_required(VERSION 3.25)
# Installs the whole build into a fresh PREFIX, as a user would, and checks that
# every part of the package is where it belongs.
file(REMOVE_RECURSE "${PREFIX}")
execute_process(COMMAND ${CMAKE_COMMAND} --install "${BUILD_DIR}" --prefix "${PREFIX}" RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cmake --install failed")
endif()
foreach(file IN ITEMS
        "${LIBDIR}/libquillmere.so"
        "${INCLUDEDIR}/quillmere.h"
        "${LIBDIR}/cmake/Quillmere/QuillmereConfig.cmake"
        "${LIBDIR}/cmake/Quillmere/QuillmereConfigVersion.cmake"
        "${LIBDIR}/pkgconfig/quillmere.pc"
        "lib/udev/rules.d/70-quillmere.rules")
  if(NOT EXISTS "${PREFIX}/${file}")
    message(FATAL_ERROR "not installed: ${file}")
  endif()
endforeach()
file(READ "${PREFIX}/lib/udev/rules.d/70-quillmere.rules" rule)
if(NOT rule MATCHES "ATTRS{idVendor}==\"04d8\", ATTRS{idProduct}==\"003c\", TAG\\+=\"uaccess\"")
  message(FATAL_ERROR "the udev rule does not open 04d8:003c to the logged-in user")
endif()
