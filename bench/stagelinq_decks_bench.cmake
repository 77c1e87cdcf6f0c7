add_executable(stagelinq_decks_bench ${CMAKE_CURRENT_SOURCE_DIR}/stagelinq_decks_bench.cpp)
target_link_libraries(stagelinq_decks_bench PRIVATE velmaridon_bench_alloc velmaridon_bench_process velmaridon_networking
                                                    velmaridon_stagelinq_sim benchmark::benchmark benchmark::benchmark_main)
target_compile_definitions(stagelinq_decks_bench PRIVATE BRIDGE_HARNESS_PATH="$<TARGET_FILE:bridge-harness>")
add_dependencies(stagelinq_decks_bench bridge-harness)
