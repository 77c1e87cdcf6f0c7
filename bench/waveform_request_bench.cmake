add_executable(waveform_request_bench ${CMAKE_CURRENT_SOURCE_DIR}/waveform_request_bench.cpp)
target_link_libraries(waveform_request_bench PRIVATE velmaridon_bench_process velmaridon_networking velmaridon_sim_players
                                                     benchmark::benchmark benchmark::benchmark_main)
target_compile_definitions(waveform_request_bench PRIVATE BRIDGE_HARNESS_PATH="$<TARGET_FILE:bridge-harness>")
add_dependencies(waveform_request_bench bridge-harness)
