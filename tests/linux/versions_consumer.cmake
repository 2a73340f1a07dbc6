cmake_minimum_required(VERSION 3.25)
# Each library of the installed CMake package is asked for by its own version:
# the session library 1.x (QuillmereSession), the contract library 0.x
# (QuillmereContract), the release (Quillmere) with its components. Every
# request the package must serve configures, builds and runs a program linked
# with what it gives; every other request is refused when it is configured.
#   cmake -DPREFIX=<install prefix> -DSOURCE=<versions_consumer> -DWORK=<folder>
#         -DSESSION=<x.y.z> -DCONTRACT=<0.y.z> -DCC=<compiler> -DFLAGS=<flags> -P versions_consumer.cmake
file(REMOVE_RECURSE "${WORK}")
string(REPLACE "." ";" session_parts "${SESSION}")
list(GET session_parts 0 session_major)
list(GET session_parts 1 session_minor)
math(EXPR next_major "${session_major} + 1")
math(EXPR next_minor "${session_minor} + 1")
string(REPLACE "." ";" contract_parts "${CONTRACT}")
list(GET contract_parts 1 contract_minor)
math(EXPR contract_next_minor "${contract_minor} + 1")

# package|version|components|what it must do: "session X.Y.Z" and/or "contract linked" in the
# program's output, or "refused"
set(cases
  "QuillmereSession|${session_major}.0||session ${SESSION}"
  "QuillmereSession|${SESSION}||session ${SESSION}"
  "QuillmereSession|${next_major}.0||refused"
  "QuillmereSession|${session_major}.${next_minor}||refused"
  "QuillmereSession|0.2||refused"
  "QuillmereContract|0.2||contract linked"
  "QuillmereContract|${CONTRACT}||contract linked"
  "QuillmereContract|1.0||refused"
  "QuillmereContract|0.${contract_next_minor}||refused"
  "Quillmere|${SESSION}|session,contract|session ${SESSION}.*contract linked"
  "Quillmere|${session_major}.0|session|session ${SESSION}.*contract linked"
  "Quillmere|0.2||refused"
  "Quillmere|${SESSION}|session,firmware|refused")
set(failures "")
set(number 0)
foreach(case IN LISTS cases)
  string(REPLACE "|" ";" case "${case}")
  list(GET case 0 package)
  list(GET case 1 version)
  list(GET case 2 components)
  list(GET case 3 expected)
  string(REPLACE "," ";" components "${components}")
  math(EXPR number "${number} + 1")
  set(out "${WORK}/case${number}")
  set(what "find_package(${package} ${version})")
  if(components)
    string(REPLACE ";" " " listed "${components}")
    set(what "find_package(${package} ${version} COMPONENTS ${listed})")
  endif()
  execute_process(COMMAND ${CMAKE_COMMAND} -S "${SOURCE}" -B "${out}" "-DCMAKE_PREFIX_PATH=${PREFIX}"
                          "-DCMAKE_C_COMPILER=${CC}" "-DCMAKE_C_FLAGS=${FLAGS}" "-DCMAKE_EXE_LINKER_FLAGS=${FLAGS}"
                          "-DQM_PACKAGE=${package}" "-DQM_VERSION=${version}" "-DQM_COMPONENTS=${components}"
                  RESULT_VARIABLE rc OUTPUT_VARIABLE log ERROR_VARIABLE log)
  if(expected STREQUAL "refused")
    if(rc EQUAL 0)
      string(APPEND failures "\n  ${what}: found, where it must be refused")
    elseif(NOT log MATCHES "${package}")
      string(APPEND failures "\n  ${what}: failed without naming the package:\n${log}")
    else()
      message(STATUS "${what}: refused")
    endif()
    continue()
  endif()
  if(NOT rc EQUAL 0)
    string(APPEND failures "\n  ${what}: refused, where it must be found:\n${log}")
    continue()
  endif()
  execute_process(COMMAND ${CMAKE_COMMAND} --build "${out}" RESULT_VARIABLE rc OUTPUT_VARIABLE log ERROR_VARIABLE log)
  if(NOT rc EQUAL 0)
    string(APPEND failures "\n  ${what}: the program does not build:\n${log}")
    continue()
  endif()
  execute_process(COMMAND "${out}/consumer" RESULT_VARIABLE rc OUTPUT_VARIABLE ran ERROR_VARIABLE ran)
  if(NOT rc EQUAL 0 OR NOT ran MATCHES "${expected}")
    string(APPEND failures "\n  ${what}: the program says '${ran}' (exit ${rc}), expected '${expected}'")
  else()
    string(REPLACE "\n" "; " ran "${ran}")
    message(STATUS "${what}: found, ${ran}")
  endif()
endforeach()
if(failures)
  message(FATAL_ERROR "the CMake packages' versions:${failures}")
endif()
