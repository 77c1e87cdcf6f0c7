add_executable(stagelinq_ft_flood_bench ${CMAKE_CURRENT_SOURCE_DIR}/stagelinq_ft_flood_bench.cpp)
target_link_libraries(stagelinq_ft_flood_bench PRIVATE velmaridon_bench_process velmaridon_networking
                                                    velmaridon_stagelinq_sim benchmark::benchmark benchmark::benchmark_main)
target_compile_definitions(stagelinq_ft_flood_bench PRIVATE BRIDGE_HARNESS_PATH="$<TARGET_FILE:bridge-harness>")
add_dependencies(stagelinq_ft_flood_bench bridge-harness)
