cmake_minimum_required(VERSION 3.25)
# The README shows the example program exactly as examples/update.c holds it.
#   cmake -DREADME=<README.md> -DSOURCE=<examples/update.c> -P readme_holds_example.cmake
file(READ "${README}" readme)
file(READ "${SOURCE}" source)
string(FIND "${readme}" "```c\n${source}```" at)
if(at EQUAL -1)
  message(FATAL_ERROR "README.md does not hold ${SOURCE} in a ```c block, as it is")
endif()
