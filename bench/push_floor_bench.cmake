add_executable(push_floor_bench ${CMAKE_CURRENT_SOURCE_DIR}/push_floor_bench.cpp)
target_link_libraries(push_floor_bench PRIVATE velmaridon_bench_alloc velmaridon_bench_process velmaridon_networking
                                               benchmark::benchmark benchmark::benchmark_main)
