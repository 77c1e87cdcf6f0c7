add_executable(listener_flood_bench ${CMAKE_CURRENT_SOURCE_DIR}/listener_flood_bench.cpp)
target_link_libraries(listener_flood_bench PRIVATE velmaridon_bench_process velmaridon_networking velmaridon_test_support benchmark::benchmark
                                                   benchmark::benchmark_main)
