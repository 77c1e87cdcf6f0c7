add_executable(nfs_bench ${CMAKE_CURRENT_SOURCE_DIR}/nfs_bench.cpp)
target_link_libraries(nfs_bench PRIVATE velmaridon_bench_alloc velmaridon_nfs velmaridon_nfs_fixture benchmark::benchmark benchmark::benchmark_main)
