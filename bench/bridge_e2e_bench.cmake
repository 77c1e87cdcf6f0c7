add_executable(bridge_e2e_bench ${CMAKE_CURRENT_SOURCE_DIR}/bridge_e2e_bench.cpp)
target_link_libraries(bridge_e2e_bench PRIVATE velmaridon_bench_alloc velmaridon_bench_process velmaridon_networking velmaridon_sim_players
                                               benchmark::benchmark benchmark::benchmark_main)
target_compile_definitions(bridge_e2e_bench PRIVATE BRIDGE_HARNESS_PATH="$<TARGET_FILE:bridge-harness>")
add_dependencies(bridge_e2e_bench bridge-harness)
