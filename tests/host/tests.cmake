# Test sources of this folder.
target_sources(quillmere_tests PRIVATE host/update_test.cpp host/devices_test.cpp host/soak_test.cpp support/temp_file.cpp)
target_link_libraries(quillmere_tests PRIVATE qm_hexwriter)
