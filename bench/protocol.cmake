# Programming and verify over the simulated device.
add_executable(qm_bench_program_verify program_verify_bench.cpp)
target_link_libraries(qm_bench_program_verify PRIVATE quillmere_core qm_sim benchmark::benchmark qm_warnings)
# The benchmark replaces the global operator new/delete to count allocations;
# GCC takes the inlined replacement pair for a mismatch.
target_compile_options(qm_bench_program_verify PRIVATE -Wno-mismatched-new-delete)

# Large simulated devices (peak memory under /usr/bin/time -v).
add_executable(qm_bench_sim_scale sim_scale_bench.cpp)
target_link_libraries(qm_bench_sim_scale PRIVATE quillmere_core qm_sim benchmark::benchmark qm_warnings)
