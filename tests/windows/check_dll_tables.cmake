# Checks the export and import tables of the shipped DLL against its module
# definition file:
#  - a 32-bit PE image;
#  - exports: exactly the names of the .def file, undecorated, each at its
#    ordinal, and no other entry (no unnamed ordinal either);
#  - imports: Windows system DLLs only, never a mingw runtime DLL.
# cmake -DOBJDUMP=<objdump> -DDLL=<dll> -DDEF=<def> [-DINJECT_IMPORT=<name>] -P check_dll_tables.cmake
# INJECT_IMPORT adds a fake import to what objdump reported, to prove the
# import check can fail.

cmake_minimum_required(VERSION 3.25)

foreach(var OBJDUMP DLL DEF)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "${var} is not set")
  endif()
endforeach()

# --- The definition file: "name @ordinal" lines after EXPORTS. ---------------
file(STRINGS "${DEF}" def_lines)
set(in_exports FALSE)
set(expected "")
foreach(line IN LISTS def_lines)
  string(STRIP "${line}" line)
  if(line STREQUAL "" OR line MATCHES "^;")
    continue()
  endif()
  if(line MATCHES "^EXPORTS$")
    set(in_exports TRUE)
  elseif(in_exports)
    if(NOT line MATCHES "^([A-Za-z_][A-Za-z0-9_]*)[ \t]+@([0-9]+)$")
      message(FATAL_ERROR "unexpected line in ${DEF}: '${line}' (expected 'Name @ordinal')")
    endif()
    list(APPEND expected "${CMAKE_MATCH_2}=${CMAKE_MATCH_1}")
  endif()
endforeach()
if(expected STREQUAL "")
  message(FATAL_ERROR "${DEF} lists no export")
endif()

# --- What the DLL holds. --------------------------------------------------------
execute_process(COMMAND "${OBJDUMP}" -p "${DLL}" OUTPUT_VARIABLE dump ERROR_VARIABLE dump_err RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${OBJDUMP} -p failed (${rc}): ${dump_err}")
endif()
if(NOT dump MATCHES "file format pei-i386")
  message(FATAL_ERROR "${DLL} is not a 32-bit Windows image")
endif()

string(REPLACE ";" "\\;" dump "${dump}")
string(REPLACE "\n" ";" dump_lines "${dump}")
set(section "")
set(base "")
set(address_indices "")
set(actual "")
set(imports "")
foreach(line IN LISTS dump_lines)
  if(line MATCHES "^Export Address Table -- Ordinal Base ([0-9]+)")
    set(section eat)
    set(base ${CMAKE_MATCH_1})
  elseif(line MATCHES "^\\[Ordinal/Name Pointer\\] Table")
    set(section names)
  elseif(line MATCHES "^[^ \t]")
    set(section "")
  elseif(section STREQUAL "eat" AND line MATCHES "^[ \t]+\\[ *([0-9]+)\\] ")
    list(APPEND address_indices ${CMAKE_MATCH_1})
  elseif(section STREQUAL "names" AND line MATCHES "^[ \t]+\\[ *([0-9]+)\\] (.+)$")
    math(EXPR ordinal "${CMAKE_MATCH_1} + ${base}")
    list(APPEND actual "${ordinal}=${CMAKE_MATCH_2}")
  endif()
  if(line MATCHES "^[ \t]+DLL Name: (.+)$")
    list(APPEND imports "${CMAKE_MATCH_1}")
  endif()
endforeach()
if(DEFINED INJECT_IMPORT)
  list(APPEND imports "${INJECT_IMPORT}")
endif()

set(failures "")
list(SORT expected)
list(SORT actual)
if(NOT expected STREQUAL actual)
  string(APPEND failures "exports: expected [${expected}], the DLL has [${actual}]\n")
endif()
list(LENGTH address_indices address_count)
list(LENGTH expected expected_count)
if(NOT address_count EQUAL expected_count)
  string(APPEND failures "exports: ${address_count} entries in the address table, ${expected_count} expected (unnamed ordinals?)\n")
endif()

# Windows system DLLs the library may import; anything else (libgcc_s_*,
# libstdc++-*, libwinpthread-*, any third-party DLL) would have to ship with it.
set(system_dlls kernel32.dll msvcrt.dll setupapi.dll advapi32.dll user32.dll ntdll.dll cfgmgr32.dll hid.dll
                 ucrtbase.dll)
if(imports STREQUAL "")
  string(APPEND failures "imports: none found (unexpected objdump output?)\n")
endif()
foreach(dll IN LISTS imports)
  string(TOLOWER "${dll}" lower)
  if(NOT lower IN_LIST system_dlls AND NOT lower MATCHES "^api-ms-win-")
    string(APPEND failures "imports: ${dll} is not a Windows system DLL\n")
  endif()
endforeach()

if(failures)
  message(FATAL_ERROR "${DLL}:\n${failures}")
endif()
message(STATUS "exports [${actual}], imports [${imports}]: as required")
