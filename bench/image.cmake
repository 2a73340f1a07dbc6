# Benchmarks of the firmware image code.
add_executable(qm_hex_loader_bench hex_loader_bench.cpp)
target_link_libraries(qm_hex_loader_bench PRIVATE quillmere_core benchmark::benchmark qm_warnings)
