cmake_minimum_required(VERSION 3.25)
# The layer check must be able to fail, for each way an include can go against
# the folder order: in a copy of src/, include/ and cli/, one planted include at
# a time is refused, with its place named, and the copy passes again once the
# file is restored.
#   cmake -DSOURCE=<repository> -DWORK=<scratch folder> -P upward_include.cmake
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}")
foreach(folder src include cli)
  file(COPY "${SOURCE}/${folder}" DESTINATION "${WORK}")
endforeach()

function(run_check out_rc out_text)
  execute_process(COMMAND bash "${SOURCE}/scripts/check-layers.sh" "${WORK}" RESULT_VARIABLE rc OUTPUT_VARIABLE text)
  set(${out_rc} "${rc}" PARENT_SCOPE)
  set(${out_text} "${text}" PARENT_SCOPE)
endfunction()

run_check(rc out)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the unchanged copy does not pass:\n${out}")
endif()

# Each case: the file, the include line planted at its end, and what the
# refusal must say (a regular expression).
set(cases
  "quoted upward|src/image/memory_map.h|#include \"protocol/session.h\"|src/image/memory_map.h:[0-9]+: image/ includes \"protocol/session.h\" \\(protocol/"
  "sibling|src/image/hex_writer.cpp|#include \"link/device_link.h\"|src/image/hex_writer.cpp:[0-9]+: image/ includes \"link/device_link.h\" \\(link/"
  "angle-bracket upward|src/link/channels.h|#include <host/contract.h>|src/link/channels.h:[0-9]+: link/ includes <host/contract.h> \\(host/"
  "angle-bracket, spaced|src/common/text.cpp|  #  include  <platform/platform.h>|src/common/text.cpp:[0-9]+: common/ includes <platform/platform.h> \\(platform/"
  "../ path upward|src/image/hex_loader.cpp|#include \"../protocol/session.h\"|src/image/hex_loader.cpp:[0-9]+: image/ includes \"../protocol/session.h\", a ../ path into protocol/"
  "../ path even downward|src/protocol/query.cpp|#include \"../image/memory_map.h\"|src/protocol/query.cpp:[0-9]+: protocol/ includes \"../image/memory_map.h\", a ../ path into image/"
  "public header reaching in|include/quillmere.h|#include \"common/error.h\"|include/quillmere.h:[0-9]+: public/ includes \"common/error.h\" \\(common/"
  "cli including src internals|cli/flows.cpp|#include \"protocol/session.h\"|cli/flows.cpp:[0-9]+: cli/ includes \"protocol/session.h\" \\(protocol/"
  "cli including src internals, angle|cli/main.cpp|#include <link/channels.h>|cli/main.cpp:[0-9]+: cli/ includes <link/channels.h> \\(link/"
  "gang including the cli program|cli/gang/gang.cpp|#include \"flows.h\"|cli/gang/gang.cpp:[0-9]+: cli/gang/ includes \"flows.h\" \\(cli/"
  "gang by ../ path|cli/gang/render.cpp|#include \"../sink.h\"|cli/gang/render.cpp:[0-9]+: cli/gang/ includes \"../sink.h\", a ../ path into cli/"
  "shared piece including the gang|cli/common/exit_codes.h|#include \"../gang/gang.h\"|cli/common/exit_codes.h:[0-9]+: cli-shared/ includes \"../gang/gang.h\", a ../ path into cli/gang/"
  "shared piece including the program|cli/common/option_numbers.h|#include \"flows.h\"|cli/common/option_numbers.h:[0-9]+: cli-shared/ includes \"flows.h\" \\(cli/"
)
foreach(c IN LISTS cases)
  string(REPLACE "|" ";" c "${c}")
  list(GET c 0 name)
  list(GET c 1 file)
  list(GET c 2 line)
  list(GET c 3 expected)
  file(READ "${WORK}/${file}" original)
  file(APPEND "${WORK}/${file}" "${line}\n")
  run_check(rc out)
  file(WRITE "${WORK}/${file}" "${original}")
  if(rc EQUAL 0)
    message(FATAL_ERROR "${name}: '${line}' in ${file} passed the check:\n${out}")
  endif()
  if(NOT out MATCHES "${expected}")
    message(FATAL_ERROR "${name}: the refusal does not name the include (${expected}):\n${out}")
  endif()
  if(NOT out MATCHES "check-layers: 1 include\\(s\\) against")
    message(FATAL_ERROR "${name}: more than the planted include was refused:\n${out}")
  endif()
  message(STATUS "${name}: refused")
endforeach()
run_check(rc out)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the restored copy does not pass:\n${out}")
endif()
