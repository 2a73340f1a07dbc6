cmake_minimum_required(VERSION 3.25)
# The layer check must be able to fail: in a copy of the library's folders, an
# image header that includes a protocol header is refused, with its place named.
#   cmake -DSOURCE=<repository> -DWORK=<scratch folder> -P upward_include.cmake
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}")
foreach(folder src include)
  file(COPY "${SOURCE}/${folder}" DESTINATION "${WORK}")
endforeach()

execute_process(COMMAND bash "${SOURCE}/scripts/check-layers.sh" "${WORK}" RESULT_VARIABLE clean OUTPUT_VARIABLE out)
if(NOT clean EQUAL 0)
  message(FATAL_ERROR "the unchanged copy does not pass:\n${out}")
endif()

file(APPEND "${WORK}/src/image/memory_map.h" "#include \"protocol/session.h\"\n")
execute_process(COMMAND bash "${SOURCE}/scripts/check-layers.sh" "${WORK}" RESULT_VARIABLE rc OUTPUT_VARIABLE out)
if(rc EQUAL 0)
  message(FATAL_ERROR "an upward include passed the check:\n${out}")
endif()
if(NOT out MATCHES "src/image/memory_map.h:[0-9]+: image/ includes \"protocol/session.h\"")
  message(FATAL_ERROR "the failure does not name the include:\n${out}")
endif()
message(STATUS "${out}")
