# Test sources of this folder.
target_sources(quillmere_tests PRIVATE image/memory_map_test.cpp)
