cmake_minimum_required(VERSION 3.25)
# The README shows an example program exactly as its file holds it.
#   cmake -DREADME=<README.md> -DSOURCE=<examples/update.c> [-DLANGUAGE=python] -P readme_holds_example.cmake
if(NOT DEFINED LANGUAGE)
  set(LANGUAGE c)
endif()
file(READ "${README}" readme)
file(READ "${SOURCE}" source)
string(FIND "${readme}" "```${LANGUAGE}\n${source}```" at)
if(at EQUAL -1)
  message(FATAL_ERROR "README.md does not hold ${SOURCE} in a ```${LANGUAGE} block, as it is")
endif()
