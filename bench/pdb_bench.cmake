add_executable(pdb_bench ${CMAKE_CURRENT_SOURCE_DIR}/pdb_bench.cpp)
target_link_libraries(pdb_bench PRIVATE velmaridon_bench_alloc velmaridon_pdb benchmark::benchmark)
