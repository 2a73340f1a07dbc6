# Helpers for install rules, included before the subdirectories so that any
# CMakeLists.txt can call them (cmake/QuillmereInstall.cmake has the rules).
#   qm_install_man_page(PAGE)                   e.g. qm_install_man_page(quillmere.1)
#   qm_install_bash_completion(SCRIPT COMMAND)  e.g. qm_install_bash_completion(quillmere.bash quillmere)
#   qm_runtime_package_name(TARGET OUT)         the Debian package of a shared library

include(GNUInstallDirs)

# The Debian runtime package of a shared library target, from the SONAME the
# target gets: lib<OUTPUT_NAME>.so.<SOVERSION> gives lib<OUTPUT_NAME><SOVERSION>,
# with a hyphen between the two when the name ends in a digit.
function(qm_runtime_package_name target out)
  get_target_property(name ${target} OUTPUT_NAME)
  if(NOT name)
    set(name ${target})
  endif()
  get_target_property(soversion ${target} SOVERSION)
  if(NOT soversion MATCHES "^[0-9]+$")
    message(FATAL_ERROR "shared library ${target} has no SOVERSION, so no SONAME for its package")
  endif()
  set(separator "")
  if(name MATCHES "[0-9]$")
    set(separator "-")
  endif()
  string(TOLOWER "lib${name}${separator}${soversion}" package)
  set(${out} "${package}" PARENT_SCOPE)
endfunction()

# A manual page, e.g. qm_install_man_page(cli/quillmere.1): installed under
# share/man/manN gzip-compressed with the name and time left out of the header
# (gzip -9n), as Debian wants it; the section is the file name's extension.
function(qm_install_man_page page)
  if(WIN32)
    return()
  endif()
  get_filename_component(page "${page}" ABSOLUTE)
  get_filename_component(name "${page}" NAME)
  string(REGEX MATCH "[1-9]$" section "${name}")
  if(NOT section)
    message(FATAL_ERROR "qm_install_man_page: ${name} does not end in its section number")
  endif()
  set(compressed "${PROJECT_BINARY_DIR}/man/${name}.gz")
  file(MAKE_DIRECTORY "${PROJECT_BINARY_DIR}/man")
  add_custom_command(OUTPUT "${compressed}"
    COMMAND sh -c "gzip -9nc \"$1\" > \"$2\"" sh "${page}" "${compressed}"
    DEPENDS "${page}" VERBATIM)
  string(MAKE_C_IDENTIFIER "qm_man_${name}" target)
  add_custom_target(${target} ALL DEPENDS "${compressed}")
  install(FILES "${compressed}" DESTINATION "${CMAKE_INSTALL_MANDIR}/man${section}" COMPONENT quillmere)
endfunction()

# A bash completion script for COMMAND, e.g.
# qm_install_bash_completion(cli/quillmere.bash quillmere): installed where
# bash-completion loads it on demand.
function(qm_install_bash_completion script command)
  if(WIN32)
    return()
  endif()
  get_filename_component(script "${script}" ABSOLUTE)
  install(FILES "${script}" DESTINATION "${CMAKE_INSTALL_DATADIR}/bash-completion/completions"
          RENAME "${command}" COMPONENT quillmere)
endfunction()

