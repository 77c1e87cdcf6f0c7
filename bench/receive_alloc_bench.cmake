add_executable(receive_alloc_bench ${CMAKE_CURRENT_SOURCE_DIR}/receive_alloc_bench.cpp)
target_link_libraries(receive_alloc_bench PRIVATE velmaridon_bench_alloc velmaridon_bench_process velmaridon_networking
                                                  velmaridon_stagelinq_sim benchmark::benchmark benchmark::benchmark_main)
