add_executable(parallel_load_bench ${CMAKE_CURRENT_SOURCE_DIR}/parallel_load_bench.cpp)
target_link_libraries(parallel_load_bench PRIVATE velmaridon_bench_process velmaridon_bench_export velmaridon_networking
                                                  velmaridon_sim_players velmaridon_nfs_fixture benchmark::benchmark
                                                  benchmark::benchmark_main)
target_compile_definitions(parallel_load_bench PRIVATE BRIDGE_HARNESS_PATH="$<TARGET_FILE:bridge-harness>")
add_dependencies(parallel_load_bench bridge-harness)
