add_executable(generate_bench ${CMAKE_CURRENT_SOURCE_DIR}/generate_bench.cpp)
target_link_libraries(generate_bench PRIVATE velmaridon_waveform benchmark::benchmark benchmark::benchmark_main)
