# Test sources of this folder.
target_sources(quillmere_tests PRIVATE protocol/query_test.cpp)
