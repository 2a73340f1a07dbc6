# Every committed fuzz input (regressions and seeds) through the fuzz targets'
# own checks, with the ordinary compiler and sanitizers.
target_sources(quillmere_tests PRIVATE fuzz/replay_test.cpp)
target_link_libraries(quillmere_tests PRIVATE qm_fuzz_checks)
target_compile_definitions(quillmere_tests PRIVATE "QM_FUZZ_DIR=\"${QM_FUZZ_DIR}\"")
