add_executable(qtn_bench ${CMAKE_CURRENT_SOURCE_DIR}/qtn_bench.cpp)
target_link_libraries(qtn_bench PRIVATE velmaridon_bench_alloc velmaridon_qtn benchmark::benchmark benchmark::benchmark_main)
