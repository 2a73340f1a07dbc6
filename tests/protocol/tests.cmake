# Test sources of this folder.
target_sources(quillmere_tests PRIVATE protocol/readback_test.cpp protocol/program_test.cpp)
