add_executable(qtn_unanswered_bench ${CMAKE_CURRENT_SOURCE_DIR}/qtn_unanswered_bench.cpp)
target_link_libraries(qtn_unanswered_bench PRIVATE velmaridon_bench_alloc velmaridon_bench_process velmaridon_networking
                                                   benchmark::benchmark benchmark::benchmark_main)
