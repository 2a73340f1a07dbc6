# Ready-made packages of a release, built by cpack from a finished build:
#
#   Debian packages  in a Linux build configured for /usr (the `package` preset):
#                    one runtime package per shared library, named after its
#                    SONAME (libquillmere0, libquillmere-session1),
#                    libquillmere-dev, quillmere (the
#                    command-line host), quillmere-udev (the udev rule),
#                    python3-quillmere and, when emcmake builds the web page,
#                    quillmere-web.
#   Windows zip      in the `windows` cross build: Quillmere-<version>-win32.zip
#                    with the folder that cmake/QuillmereInstall.cmake lays out.
#
# What goes in is decided by the install rules (cmake/QuillmereInstall.cmake):
# a component is a Debian package. The Windows binaries get their version
# resources here. tests/packaging builds the packages and checks them.

set(QM_PACKAGE_VENDOR "The Quillmere developers" CACHE STRING
    "Who makes the release: the Windows version resources' CompanyName")
set(QM_PACKAGE_MAINTAINER "Quillmere developers <quillmere@example.org>" CACHE STRING
    "Maintainer of the Debian packages, as 'Name <address>'")
set(QM_DEBIAN_REVISION 1 CACHE STRING
    "Debian revision of the packages (version <project version>-<revision>); raise it for a packaging-only fix")
option(QM_PACKAGE_TESTS "Test the packages that cpack builds (Debian packages or the Windows zip)" ${QM_BUILD_TESTS})

# --- Windows version resources -------------------------------------------------
# One entry per binary, "target|FileDescription". A target the build does not
# have is skipped, so the entries of binaries still to come can stand here.
set(QM_VERSION_RESOURCES
  "Quillmere|Quillmere firmware updater library (IssueDeviceReset, PerformFirmwareUpdate)"
  "QuillmereSession|Quillmere session library (the session API of quillmere/session.h)"
  "quillmere|Quillmere command-line firmware updater")

if(WIN32)
  enable_language(RC)
  set(QM_RC_VERSION_COMMAS "${PROJECT_VERSION_MAJOR},${PROJECT_VERSION_MINOR},${PROJECT_VERSION_PATCH},0")
  foreach(entry IN LISTS QM_VERSION_RESOURCES)
    string(FIND "${entry}" "|" bar)
    string(SUBSTRING "${entry}" 0 ${bar} target)
    math(EXPR bar "${bar} + 1")
    string(SUBSTRING "${entry}" ${bar} -1 QM_RC_DESCRIPTION)
    if(NOT TARGET ${target})
      continue()
    endif()
    get_target_property(type ${target} TYPE)
    get_target_property(name ${target} OUTPUT_NAME)
    if(NOT name)
      set(name ${target})
    endif()
    get_target_property(prefix ${target} PREFIX)
    if(type STREQUAL "SHARED_LIBRARY")
      set(QM_RC_FILE_TYPE VFT_DLL)
      if(prefix STREQUAL "prefix-NOTFOUND")
        set(prefix "${CMAKE_SHARED_LIBRARY_PREFIX}")
      endif()
      set(suffix "${CMAKE_SHARED_LIBRARY_SUFFIX}")
    elseif(type STREQUAL "EXECUTABLE")
      set(QM_RC_FILE_TYPE VFT_APP)
      set(prefix "")
      set(suffix "${CMAKE_EXECUTABLE_SUFFIX}")
    else()
      message(FATAL_ERROR "version resource for ${target}: a ${type} has no file of its own")
    endif()
    set(QM_RC_INTERNAL_NAME "${name}")
    set(QM_RC_FILE_NAME "${prefix}${name}${suffix}")
    set(rc "${PROJECT_BINARY_DIR}/win/${target}-version.rc")
    configure_file("${PROJECT_SOURCE_DIR}/win/version.rc.in" "${rc}" @ONLY)
    # Compiled on its own, so that the target's compiler flags never reach windres.
    add_library(qm_version_resource_${target} OBJECT "${rc}")
    target_sources(${target} PRIVATE $<TARGET_OBJECTS:qm_version_resource_${target}>)
  endforeach()
endif()

# --- Windows zip ---------------------------------------------------------------
# The 64-bit build makes no zip of its own: its files go into the 32-bit
# build's zip (x64/, cmake/QuillmereInstall.cmake); it has its tests.
if(WIN32 AND CMAKE_SIZEOF_VOID_P EQUAL 8)
  if(QM_PACKAGE_TESTS)
    enable_testing()
    add_subdirectory(${PROJECT_SOURCE_DIR}/tests/packaging ${PROJECT_BINARY_DIR}/tests/packaging)
  endif()
  return()
endif()
if(WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_NAME Quillmere)
  set(CPACK_PACKAGE_VENDOR "${QM_PACKAGE_VENDOR}")
  set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
  set(CPACK_PACKAGE_FILE_NAME "Quillmere-${PROJECT_VERSION}-win32")
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
  set(CPACK_STRIP_FILES ON)
  set(CPACK_OUTPUT_CONFIG_FILE "${PROJECT_BINARY_DIR}/CPackConfig.cmake")
  set(CPACK_SOURCE_OUTPUT_CONFIG_FILE "${PROJECT_BINARY_DIR}/CPackSourceConfig.cmake")
  include(CPack)
  if(QM_PACKAGE_TESTS)
    enable_testing()
    add_subdirectory(${PROJECT_SOURCE_DIR}/tests/packaging ${PROJECT_BINARY_DIR}/tests/packaging)
  endif()
  return()
endif()

# --- Debian packages -------------------------------------------------------------
# Only a build for /usr makes Debian packages: the library's folder
# (lib/<multiarch triplet>) and every path in the packages come from it.
if(NOT CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  message(STATUS "Debian packages: not configured (CMAKE_INSTALL_PREFIX is ${CMAKE_INSTALL_PREFIX}, "
                 "not /usr; the `package` preset builds them)")
  return()
endif()

set(QM_DEBIAN_VERSION "${PROJECT_VERSION}-${QM_DEBIAN_REVISION}")
# component -> Debian package; each runtime component already is its package's name.
set(QM_DEBIAN_PACKAGE_dev libquillmere-dev)
set(QM_DEBIAN_PACKAGE_quillmere quillmere)
set(QM_DEBIAN_PACKAGE_udev quillmere-udev)
set(QM_DEBIAN_PACKAGE_python python3-quillmere)
foreach(runtime IN LISTS QM_RUNTIME_PACKAGES)
  set(QM_DEBIAN_PACKAGE_${runtime} ${runtime})
endforeach()
set(QM_DEBIAN_COMPONENTS ${QM_RUNTIME_PACKAGES} dev quillmere udev python)
if(QM_WEB_PAGE_BUILT)
  set(QM_DEBIAN_PACKAGE_web quillmere-web)
  list(APPEND QM_DEBIAN_COMPONENTS web)
endif()

# Files Debian wants in /usr/share/doc/<package> of every package: the
# copyright, the Debian changelog and the release's changelog, both compressed
# with gzip -9n. Installed only when a component is (cpack), never by a plain
# `cmake --install`.
execute_process(COMMAND date -u -R -d "${QM_RELEASE_DATE} 00:00:00"
                OUTPUT_VARIABLE QM_RELEASE_DATE_RFC2822 OUTPUT_STRIP_TRAILING_WHITESPACE
                RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "could not turn the release date ${QM_RELEASE_DATE} into a Debian changelog date")
endif()
set(QM_DEBIAN_DOC_DIR "${PROJECT_BINARY_DIR}/packaging/debian")
configure_file("${PROJECT_SOURCE_DIR}/packaging/debian/changelog.Debian.in" "${QM_DEBIAN_DOC_DIR}/changelog.Debian" @ONLY)
add_custom_command(
  OUTPUT "${QM_DEBIAN_DOC_DIR}/changelog.Debian.gz" "${QM_DEBIAN_DOC_DIR}/changelog.gz"
  COMMAND sh -c "gzip -9nc \"$1\" > \"$3\" && gzip -9nc \"$2\" > \"$4\"" sh
          "${QM_DEBIAN_DOC_DIR}/changelog.Debian" "${PROJECT_SOURCE_DIR}/CHANGELOG.md"
          "${QM_DEBIAN_DOC_DIR}/changelog.Debian.gz" "${QM_DEBIAN_DOC_DIR}/changelog.gz"
  DEPENDS "${QM_DEBIAN_DOC_DIR}/changelog.Debian" "${PROJECT_SOURCE_DIR}/CHANGELOG.md"
  VERBATIM)
add_custom_target(qm_debian_docs ALL
  DEPENDS "${QM_DEBIAN_DOC_DIR}/changelog.Debian.gz" "${QM_DEBIAN_DOC_DIR}/changelog.gz")
foreach(component IN LISTS QM_DEBIAN_COMPONENTS)
  install(FILES "${PROJECT_SOURCE_DIR}/packaging/debian/copyright"
                "${QM_DEBIAN_DOC_DIR}/changelog.Debian.gz" "${QM_DEBIAN_DOC_DIR}/changelog.gz"
          DESTINATION "${CMAKE_INSTALL_DATAROOTDIR}/doc/${QM_DEBIAN_PACKAGE_${component}}"
          COMPONENT ${component} EXCLUDE_FROM_ALL)
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quillmere)
set(CPACK_PACKAGE_VENDOR "${QM_PACKAGE_VENDOR}")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_CONTACT "${QM_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL ${QM_DEBIAN_COMPONENTS})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE "${QM_DEBIAN_REVISION}")
set(CPACK_DEBIAN_PACKAGE_SOURCE quillmere)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# Depends from dpkg-shlibdeps; each library package gets its shlibs file, so
# programs built against it depend on this version or later.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
# The library packages activate libc's ldconfig trigger (packaging/debian/triggers);
# this script then takes out the postinst and postrm that CPack writes to call
# ldconfig itself.
set(CPACK_POST_BUILD_SCRIPTS "${PROJECT_SOURCE_DIR}/cmake/QuillmereDebianScripts.cmake")

# Runtime packages: the text says which library the package holds; a library
# with a QM_DEBIAN_LIBRARY_TEXT_<target> gets that line too (at most 80 columns).
set(QM_DEBIAN_LIBRARY_TEXT_quillmere_shared
    "It has the two-function interface IssueDeviceReset and PerformFirmwareUpdate.")
set(QM_DEBIAN_LIBRARY_TEXT_quillmere_session
    "It has the session API of <quillmere/session.h>: one session per device.")
set(QM_DEBIAN_INTRO "Quillmere updates the firmware of USB devices whose bootloader is a HID-class
device (USB 04d8:003c): it erases, programs and verifies the device from an
Intel HEX file.")
foreach(lib IN LISTS QM_INSTALL_SHARED_LIBRARIES)
  if(NOT TARGET ${lib})
    continue()
  endif()
  qm_runtime_package_name(${lib} runtime)
  get_target_property(name ${lib} OUTPUT_NAME)
  get_target_property(soversion ${lib} SOVERSION)
  set(soname "lib${name}.so.${soversion}")
  string(TOUPPER ${runtime} C)
  set(CPACK_DEBIAN_${C}_PACKAGE_NAME ${runtime})
  set(CPACK_DEBIAN_${C}_PACKAGE_SECTION libs)
  set(CPACK_DEBIAN_${C}_PACKAGE_RECOMMENDS quillmere-udev)
  set(CPACK_DEBIAN_${C}_PACKAGE_CONTROL_EXTRA "${PROJECT_SOURCE_DIR}/packaging/debian/triggers")
  set(CPACK_DEBIAN_${C}_DESCRIPTION "firmware updater library for USB HID bootloaders (${soname})
${QM_DEBIAN_INTRO}

This package holds the shared library ${soname}.
${QM_DEBIAN_LIBRARY_TEXT_${lib}}")
endforeach()

set(CPACK_DEBIAN_DEV_PACKAGE_NAME libquillmere-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_COMPONENT_DEV_DEPENDS ${QM_RUNTIME_PACKAGES})
set(CPACK_DEBIAN_DEV_DESCRIPTION
  "firmware updater library for USB HID bootloaders - development files
${QM_DEBIAN_INTRO}

This package holds what programs built against the Quillmere libraries need:
the C headers, the CMake package (find_package(Quillmere)) and the pkg-config
files (pkg-config quillmere, pkg-config quillmere-session).")

# The command-line host depends on the rule that lets it open the device, and
# on the package of every Quillmere library it links.
set(CPACK_DEBIAN_QUILLMERE_PACKAGE_NAME quillmere)
set(CPACK_DEBIAN_QUILLMERE_PACKAGE_SECTION electronics)
set(CPACK_COMPONENT_QUILLMERE_DEPENDS udev)
if(TARGET quillmere)
  get_target_property(links quillmere LINK_LIBRARIES)
  foreach(link IN LISTS links)
    if(TARGET ${link})
      get_target_property(aliased ${link} ALIASED_TARGET)
      if(aliased)
        set(link ${aliased})
      endif()
      get_target_property(type ${link} TYPE)
      if(type STREQUAL "SHARED_LIBRARY" AND link IN_LIST QM_INSTALL_SHARED_LIBRARIES)
        qm_runtime_package_name(${link} runtime)
        list(APPEND CPACK_COMPONENT_QUILLMERE_DEPENDS ${runtime})
        # dpkg-shlibdeps has to find the library, not yet installed anywhere, to read it.
        get_target_property(dir ${link} BINARY_DIR)
        list(APPEND CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS "${dir}")
      endif()
    endif()
  endforeach()
endif()
set(CPACK_DEBIAN_QUILLMERE_DESCRIPTION
  "firmware updater for USB devices with a HID bootloader
${QM_DEBIAN_INTRO}

This package holds the command-line program quillmere. It can also run
against a simulated bootloader device, without hardware.")

set(CPACK_DEBIAN_UDEV_PACKAGE_NAME quillmere-udev)
set(CPACK_DEBIAN_UDEV_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_UDEV_PACKAGE_ARCHITECTURE all)
set(CPACK_DEBIAN_UDEV_DESCRIPTION
  "udev rule giving the logged-in user access to Quillmere's devices
${QM_DEBIAN_INTRO}

This package holds the udev rule that lets the user logged in at the seat open
the bootloader's hidraw device without root. udev reads the new rule by
itself; a bootloader that is already attached gets access when it is next
plugged in.")

# The Python module: pure Python for every Python 3, over the session library's
# runtime package (found by the system's library search).
if(NOT TARGET quillmere_session)
  message(FATAL_ERROR "python3-quillmere needs the session library (target quillmere_session)")
endif()
qm_runtime_package_name(quillmere_session QM_SESSION_RUNTIME_PACKAGE)
set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME python3-quillmere)
set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
set(CPACK_DEBIAN_PYTHON_PACKAGE_ARCHITECTURE all)
set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS "python3:any")
set(CPACK_COMPONENT_PYTHON_DEPENDS ${QM_SESSION_RUNTIME_PACKAGE})
set(CPACK_DEBIAN_PYTHON_PACKAGE_RECOMMENDS quillmere-udev)
# Its prerm takes away the byte-compiled files Python made beside the module.
set(CPACK_DEBIAN_PYTHON_PACKAGE_CONTROL_EXTRA "${PROJECT_SOURCE_DIR}/packaging/debian/python/prerm")
set(CPACK_DEBIAN_PYTHON_DESCRIPTION
  "Python module for the Quillmere firmware updater
${QM_DEBIAN_INTRO}

This package holds the Python 3 module quillmere: sessions on devices, query,
HEX files, update with progress, read-back, verify, reset and cancel, over the
session library through ctypes. It can also run against simulated devices.")

# The web page: static files for any web server, the same on every
# architecture (the engine is WebAssembly).
set(CPACK_DEBIAN_WEB_PACKAGE_NAME quillmere-web)
set(CPACK_DEBIAN_WEB_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_WEB_PACKAGE_ARCHITECTURE all)
set(CPACK_DEBIAN_WEB_DESCRIPTION
  "web page that updates Quillmere's devices from the browser over WebHID
${QM_DEBIAN_INTRO}

This package holds the web page that does the update from Chrome, Edge or
another Chromium-based browser over WebHID, with the updater's engine compiled
to WebAssembly: static files in /usr/share/quillmere/web for any web server.
WebHID needs a secure context, which http://localhost is, e.g.
  cd /usr/share/quillmere/web && python3 -m http.server 8000 --bind 127.0.0.1
then open http://localhost:8000/; from any other host, serve it over HTTPS.")

set(CPACK_OUTPUT_CONFIG_FILE "${PROJECT_BINARY_DIR}/CPackConfig.cmake")
set(CPACK_SOURCE_OUTPUT_CONFIG_FILE "${PROJECT_BINARY_DIR}/CPackSourceConfig.cmake")
include(CPack)

if(QM_PACKAGE_TESTS)
  enable_testing()
  add_subdirectory(${PROJECT_SOURCE_DIR}/tests/packaging ${PROJECT_BINARY_DIR}/tests/packaging)
endif()
