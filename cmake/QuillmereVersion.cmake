# The release's one version number is project(VERSION ...) in the top
# CMakeLists.txt. Everything else takes it from there: the libraries' VERSION
# and SOVERSION, the pkg-config file, the CMake package's version file, the
# Windows version resources, the package names and the header generated here.
#
# The header <quillmere/version.h> lies in the build tree and is installed with
# the public headers. A target that prints or checks the version links the
# interface target qm_version:
#     target_link_libraries(quillmere PRIVATE qm_version)
#     #include <quillmere/version.h>   ...  QUILLMERE_VERSION_STRING

set(QM_GENERATED_INCLUDE_DIR "${PROJECT_BINARY_DIR}/include")
configure_file("${CMAKE_CURRENT_LIST_DIR}/version.h.in" "${QM_GENERATED_INCLUDE_DIR}/quillmere/version.h" @ONLY)

add_library(qm_version INTERFACE)
target_include_directories(qm_version INTERFACE "$<BUILD_INTERFACE:${QM_GENERATED_INCLUDE_DIR}>")

# The release date comes from this version's entry in CHANGELOG.md
# ("## 0.2.0 - 2026-12-20"); a version without an entry is a configure error,
# so no release goes out without its changelog.
set_property(DIRECTORY "${PROJECT_SOURCE_DIR}" APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/CHANGELOG.md")
file(STRINGS "${PROJECT_SOURCE_DIR}/CHANGELOG.md" qm_release_heading
     REGEX "^## ${PROJECT_VERSION} - [0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]$")
if(NOT qm_release_heading MATCHES "- ([0-9-]+)$")
  message(FATAL_ERROR "CHANGELOG.md has no entry '## ${PROJECT_VERSION} - YYYY-MM-DD' for the project's version")
endif()
set(QM_RELEASE_DATE "${CMAKE_MATCH_1}")
unset(qm_release_heading)
