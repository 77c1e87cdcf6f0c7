add_executable(status_bench ${CMAKE_CURRENT_SOURCE_DIR}/status_bench.cpp)
target_link_libraries(status_bench PRIVATE velmaridon_bench_alloc velmaridon_prolink benchmark::benchmark benchmark::benchmark_main)
