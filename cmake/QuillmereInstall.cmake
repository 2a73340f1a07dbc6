# What `cmake --install` puts where.
#
# Linux: the shared libraries and the public headers, the CMake package
# (find_package(Quillmere), Quillmere::quillmere), the pkg-config file, the udev
# rule that opens the device to the logged-in user, and the command-line host
# with its manual page and bash completion when the build has them, the web
# page in share/quillmere/web when emcmake builds it (and, for the Debian
# package python3-quillmere only, the Python module).
# Windows: the folder that the Windows zip holds (Quillmere.dll and
# QuillmereSession.dll, their import libraries and .def files, the headers,
# quillmere.exe when the build has it, the Python module, a README for Windows
# hosts and the changelog; in x64/ the 64-bit session DLL and quillmere.exe;
# in web/ the web page when emcmake builds it).
#
# Every rule names the component, which is the Debian package that carries it
# (cmake/QuillmerePackaging.cmake); a rule without one belongs to `quillmere`.
# The helpers qm_install_man_page() and qm_install_bash_completion() are in
# cmake/QuillmereInstallHelpers.cmake.

# --- What to install: extend these lists -------------------------------------
# Shared libraries. On Linux each one gets a runtime package of its own, named
# after its SONAME (libquillmere.so.0: libquillmere0, libquillmere-session.so.1:
# libquillmere-session1); its namelink goes to the
# -dev package. On Windows each one is a DLL in the zip, with its import
# library and the .def file among its sources.
set(QM_INSTALL_SHARED_LIBRARIES quillmere_shared Quillmere quillmere_session QuillmereSession)
# Every header in include/ and the generated <quillmere/version.h> are public
# and installed as they lie (include/quillmere/... keeps its folder).

include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# --- The web page ------------------------------------------------------------
# The page that updates a device from the browser (web/: the engine in
# WebAssembly and the page's static files) goes into the Debian package
# quillmere-web (/usr/share/quillmere/web) and into the Windows zip (web/). It
# is built by a browser build of this source tree of its own, with
# emscripten's emcmake and the `web` preset's settings but without its browser
# tests, in <build>/web-page: once per build tree, brought up to date with each
# build. Without emcmake the page is left out of the packages. Only the builds
# that package it build it unless told (the engine's build takes most of a
# minute): a Linux build for /usr (the Debian packages) and the 32-bit Windows
# build (the zip); the 64-bit Windows build makes no zip, so it never does.
set(qm_web_page_default OFF)
if((WIN32 AND CMAKE_SIZEOF_VOID_P EQUAL 4) OR (NOT WIN32 AND CMAKE_INSTALL_PREFIX STREQUAL "/usr"))
  set(qm_web_page_default ON)
endif()
option(QM_WEB_PAGE "Build the web page with emscripten (emcmake) and install it: quillmere-web, the zip's web/"
       ${qm_web_page_default})
set(QM_WEB_PAGE_FILES index.html style.css app.js quillmere-engine.js quillmere-engine.wasm)
set(QM_WEB_PAGE_BUILT OFF)
if(QM_WEB_PAGE AND NOT (WIN32 AND CMAKE_SIZEOF_VOID_P EQUAL 8))
  find_program(QM_EMCMAKE emcmake)
  if(QM_EMCMAKE)
    include(ExternalProject)
    set(QM_WEB_PAGE_DIR "${PROJECT_BINARY_DIR}/web-page")
    # A build of its own, not a part of this one's make: no jobserver handed
    # down; only the page and its engine (the test page's device is not shipped).
    # Debian's emscripten finds its JavaScript tools' modules (acorn) through
    # NODE_PATH, as in the `web` preset.
    set(QM_WEB_NODE_PATH "/usr/share/nodejs" CACHE STRING
        "NODE_PATH for emscripten's tools in the web page's build (Debian's node modules)")
    set(qm_own_make env -u MAKEFLAGS -u MFLAGS -u MAKELEVEL NODE_PATH=${QM_WEB_NODE_PATH})
    ExternalProject_Add(qm_web_page
      SOURCE_DIR "${PROJECT_SOURCE_DIR}"
      BINARY_DIR "${QM_WEB_PAGE_DIR}"
      PREFIX "${QM_WEB_PAGE_DIR}/external"
      CONFIGURE_COMMAND ${qm_own_make} ${QM_EMCMAKE} ${CMAKE_COMMAND} -S <SOURCE_DIR> -B <BINARY_DIR>
                        -G "Unix Makefiles" -DCMAKE_BUILD_TYPE=Release -DQM_WERROR=${QM_WERROR}
                        -DQM_BUILD_TESTS=OFF -DQM_BUILD_BENCHMARKS=OFF
                        "-DCMAKE_CXX_FLAGS=-ffile-prefix-map=${PROJECT_SOURCE_DIR}=."
      BUILD_COMMAND ${qm_own_make} ${CMAKE_COMMAND} --build <BINARY_DIR> --target quillmere_engine quillmere_web_page -j4
      INSTALL_COMMAND ""
      BUILD_ALWAYS ON
      LOG_CONFIGURE ON
      LOG_OUTPUT_ON_FAILURE ON)
    set(QM_WEB_PAGE_SOURCES "")
    foreach(f IN LISTS QM_WEB_PAGE_FILES)
      list(APPEND QM_WEB_PAGE_SOURCES "${QM_WEB_PAGE_DIR}/web/site/${f}")
    endforeach()
    set(QM_WEB_PAGE_BUILT ON)
    message(STATUS "Web page: built with ${QM_EMCMAKE} in ${QM_WEB_PAGE_DIR}, packaged")
  else()
    message(STATUS "Web page: not built, not packaged (no emcmake found: install Debian's emscripten, "
                   "scripts/install-deps.sh does)")
  endif()
elseif(NOT QM_WEB_PAGE)
  message(STATUS "Web page: not built, not installed (QM_WEB_PAGE is OFF; it is ON by default in the builds "
                 "that package it, for /usr and the 32-bit Windows zip)")
endif()

if(WIN32)
  # The zip's folder: the DLLs and quillmere.exe at the top, where a host
  # program finds them next to itself.
  foreach(lib IN LISTS QM_INSTALL_SHARED_LIBRARIES)
    if(NOT TARGET ${lib})
      continue()
    endif()
    get_target_property(type ${lib} TYPE)
    if(NOT type STREQUAL "SHARED_LIBRARY")
      continue()
    endif()
    install(TARGETS ${lib} RUNTIME DESTINATION . ARCHIVE DESTINATION lib)
    get_target_property(sources ${lib} SOURCES)
    foreach(source IN LISTS sources)
      if(source MATCHES "\\.def$")
        install(FILES "${source}" DESTINATION lib)
      endif()
    endforeach()
  endforeach()
  install(DIRECTORY "${PROJECT_SOURCE_DIR}/include/" "${QM_GENERATED_INCLUDE_DIR}/" DESTINATION include)
  configure_file("${PROJECT_SOURCE_DIR}/packaging/windows/README.txt.in" "${PROJECT_BINARY_DIR}/packaging/README.txt"
                 @ONLY NEWLINE_STYLE CRLF)
  install(FILES "${PROJECT_BINARY_DIR}/packaging/README.txt" "${PROJECT_SOURCE_DIR}/CHANGELOG.md" DESTINATION .)
  if(QM_WEB_PAGE_BUILT)
    install(FILES ${QM_WEB_PAGE_SOURCES} DESTINATION web)
  endif()
  # The Python module, beside QuillmereSession.dll, where it looks for it.
  install(DIRECTORY "${PROJECT_SOURCE_DIR}/python/quillmere" DESTINATION .
          PATTERN "__pycache__" EXCLUDE PATTERN "*.pyc" EXCLUDE PATTERN "*.so*" EXCLUDE PATTERN "*.dll" EXCLUDE)
  function(qm_install_command_line_host)
    if(TARGET quillmere)
      install(TARGETS quillmere RUNTIME DESTINATION .)
    endif()
  endfunction()
  cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL qm_install_command_line_host)

  # 64-bit hosts: x64/ holds QuillmereSession.dll and quillmere.exe for x86_64
  # (x64/lib their import library and .def), from the 64-bit build in
  # QM_WINDOWS64_DIR (the `windows64` preset's folder), which this build
  # configures when it has to and brings up to date. The contract DLL is 32-bit only.
  set(QM_WINDOWS64_DIR "" CACHE PATH
      "Folder of the windows64 preset's build, whose 64-bit session DLL and quillmere.exe go into the zip's x64/")
  if(CMAKE_SIZEOF_VOID_P EQUAL 4 AND QM_WINDOWS64_DIR)
    add_custom_target(qm_windows64 ALL
      COMMAND sh -c "[ -f \"$1/CMakeCache.txt\" ] || \"$2\" --preset windows64 >/dev/null" sh
              ${QM_WINDOWS64_DIR} ${CMAKE_COMMAND}
      # A build of its own, not a part of this one's make: no jobserver handed down.
      COMMAND env -u MAKEFLAGS -u MFLAGS -u MAKELEVEL ${CMAKE_COMMAND} --build ${QM_WINDOWS64_DIR} -j4
      WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
      COMMENT "The 64-bit session DLL and quillmere.exe, in ${QM_WINDOWS64_DIR}"
      VERBATIM)
    install(FILES ${QM_WINDOWS64_DIR}/src/${QM_SESSION_DLL_NAME}.dll DESTINATION x64)
    install(PROGRAMS ${QM_WINDOWS64_DIR}/cli/quillmere.exe DESTINATION x64)
    install(FILES ${QM_WINDOWS64_DIR}/src/lib${QM_SESSION_DLL_NAME}.dll.a ${QM_WINDOWS64_DIR}/src/QuillmereSession.def
            DESTINATION x64/lib)
    # Stripped as the 32-bit binaries are (CPACK_STRIP_FILES strips only installed targets).
    install(CODE "foreach(f x64/${QM_SESSION_DLL_NAME}.dll x64/quillmere.exe)
      execute_process(COMMAND x86_64-w64-mingw32-strip \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/\${f}\"
                      RESULT_VARIABLE rc)
      if(NOT rc EQUAL 0)
        message(FATAL_ERROR \"could not strip \${f}\")
      endif()
    endforeach()")
  endif()
  return()
endif()

set(QM_UDEV_RULES_DIR "lib/udev/rules.d" CACHE STRING
    "Where the udev rule is installed; a relative path is taken under the install prefix")
set(QM_CMAKE_PACKAGE_DIR "${CMAKE_INSTALL_LIBDIR}/cmake/Quillmere")

set(QM_RUNTIME_PACKAGES "")
# Each library's targets go into the CMake package of its own (below).
set(QM_CMAKE_PACKAGE_OF_quillmere_shared QuillmereContract)
set(QM_CMAKE_PACKAGE_OF_quillmere_session QuillmereSession)
foreach(lib IN LISTS QM_INSTALL_SHARED_LIBRARIES)
  if(NOT TARGET ${lib})
    continue()
  endif()
  qm_runtime_package_name(${lib} package)
  install(TARGETS ${lib} EXPORT ${QM_CMAKE_PACKAGE_OF_${lib}}Targets
          LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT ${package} NAMELINK_COMPONENT dev)
  list(APPEND QM_RUNTIME_PACKAGES ${package})
endforeach()
install(DIRECTORY "${PROJECT_SOURCE_DIR}/include/" "${QM_GENERATED_INCLUDE_DIR}/"
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT dev)
install(FILES ${PROJECT_SOURCE_DIR}/udev/70-quillmere.rules DESTINATION ${QM_UDEV_RULES_DIR} COMPONENT udev)
if(QM_WEB_PAGE_BUILT)
  install(FILES ${QM_WEB_PAGE_SOURCES} DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/quillmere/web COMPONENT web)
endif()

# CMake packages, relocatable: every path in them is relative to where they lie.
# Each library is a package with its own version, so that a program asks for
# the version of the library it uses:
#   find_package(QuillmereSession 1.1)   Quillmere::session, the session library 1.x
#   find_package(QuillmereContract 0.2)  Quillmere::quillmere, the contract library 0.x
# and Quillmere, the release (its version), which gives both:
#   find_package(Quillmere 1.1 [COMPONENTS session contract])
# Each is compatible within its major version.
foreach(package_and_version "QuillmereSession|${PROJECT_VERSION}" "QuillmereContract|${QM_CONTRACT_VERSION}")
  string(REPLACE "|" ";" package_and_version "${package_and_version}")
  list(GET package_and_version 0 package)
  list(GET package_and_version 1 version)
  set(dir "${CMAKE_INSTALL_LIBDIR}/cmake/${package}")
  install(EXPORT ${package}Targets NAMESPACE Quillmere:: DESTINATION ${dir} COMPONENT dev)
  set(QM_PACKAGE_NAME ${package})
  configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/QuillmereLibraryConfig.cmake.in
                                ${PROJECT_BINARY_DIR}/${package}Config.cmake INSTALL_DESTINATION ${dir})
  write_basic_package_version_file(${PROJECT_BINARY_DIR}/${package}ConfigVersion.cmake VERSION ${version}
                                   COMPATIBILITY SameMajorVersion)
  install(FILES ${PROJECT_BINARY_DIR}/${package}Config.cmake ${PROJECT_BINARY_DIR}/${package}ConfigVersion.cmake
          DESTINATION ${dir} COMPONENT dev)
endforeach()
set(QM_SESSION_PACKAGE_VERSION ${PROJECT_VERSION})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/QuillmereConfig.cmake.in
                              ${PROJECT_BINARY_DIR}/QuillmereConfig.cmake
                              INSTALL_DESTINATION ${QM_CMAKE_PACKAGE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/QuillmereConfigVersion.cmake
                                 COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/QuillmereConfig.cmake ${PROJECT_BINARY_DIR}/QuillmereConfigVersion.cmake
        DESTINATION ${QM_CMAKE_PACKAGE_DIR} COMPONENT dev)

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
# One file per library: quillmere.pc for the contract library, and
# quillmere-session.pc for the session library (pkg-config quillmere-session).
configure_file(${CMAKE_CURRENT_LIST_DIR}/quillmere.pc.in ${PROJECT_BINARY_DIR}/quillmere.pc @ONLY)
configure_file(${CMAKE_CURRENT_LIST_DIR}/quillmere-session.pc.in ${PROJECT_BINARY_DIR}/quillmere-session.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/quillmere.pc ${PROJECT_BINARY_DIR}/quillmere-session.pc
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT dev)

# The Python module (python/quillmere) with its distribution metadata, for the
# Debian package python3-quillmere only: Debian's Python reads modules of every
# Python 3 version from /usr/lib/python3/dist-packages, a folder no other prefix
# has, so a plain `cmake --install` leaves it out (pip installs it anywhere else).
set(QM_PYTHON_MODULE_DIR "lib/python3/dist-packages")
set(QM_PYTHON_DIST_INFO "${PROJECT_BINARY_DIR}/packaging/python/quillmere-${PROJECT_VERSION}.dist-info")
configure_file("${PROJECT_SOURCE_DIR}/packaging/python/METADATA.in" "${QM_PYTHON_DIST_INFO}/METADATA" @ONLY)
install(DIRECTORY "${PROJECT_SOURCE_DIR}/python/quillmere" "${QM_PYTHON_DIST_INFO}"
        DESTINATION "${QM_PYTHON_MODULE_DIR}" COMPONENT python EXCLUDE_FROM_ALL
        PATTERN "__pycache__" EXCLUDE PATTERN "*.pyc" EXCLUDE PATTERN "*.so*" EXCLUDE PATTERN "*.dll" EXCLUDE)

# The command-line host, target `quillmere`, once the build has it. Decided at
# the end of the top directory, so the order of add_subdirectory() calls does
# not matter.
function(qm_install_command_line_host)
  if(TARGET quillmere)
    install(TARGETS quillmere RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT quillmere)
  endif()
endfunction()
cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL qm_install_command_line_host)
