add_executable(qtn_links_bench ${CMAKE_CURRENT_SOURCE_DIR}/qtn_links_bench.cpp)
target_link_libraries(qtn_links_bench PRIVATE velmaridon_bench_alloc velmaridon_bench_process velmaridon_networking
                                              benchmark::benchmark benchmark::benchmark_main)
