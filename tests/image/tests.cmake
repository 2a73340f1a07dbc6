# Test sources of this folder.
target_sources(quillmere_tests PRIVATE image/memory_map_test.cpp image/hex_loader_test.cpp image/hex_records_test.cpp)

# The round trip through srec_cat (Debian's srecord, scripts/install-deps.sh)
# runs where srec_cat runs: in the native builds, not under wine. The test
# finds srec_cat on PATH; configuring a native build requires it.
if(NOT CMAKE_CROSSCOMPILING)
  find_program(QM_SREC_CAT srec_cat REQUIRED)
  target_sources(quillmere_tests PRIVATE image/hex_srec_test.cpp)
endif()
