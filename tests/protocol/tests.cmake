# Test sources of this folder.
target_sources(quillmere_tests PRIVATE protocol/query_test.cpp protocol/readback_test.cpp protocol/program_test.cpp
                                        protocol/verify_mutation_test.cpp)
