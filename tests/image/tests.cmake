# Test sources of this folder.
target_sources(quillmere_tests PRIVATE image/memory_map_test.cpp image/hex_loader_test.cpp image/hex_records_test.cpp)
