add_executable(heavy_run_bench ${CMAKE_CURRENT_SOURCE_DIR}/heavy_run_bench.cpp)
target_link_libraries(heavy_run_bench PRIVATE velmaridon_bench_process velmaridon_bench_export velmaridon_networking
                                              velmaridon_sim_players velmaridon_stagelinq_sim velmaridon_nfs_fixture
                                              benchmark::benchmark)
target_compile_definitions(heavy_run_bench PRIVATE BRIDGE_HARNESS_PATH="$<TARGET_FILE:bridge-harness>")
add_dependencies(heavy_run_bench bridge-harness)
