# The waveform analysis against a bare FFmpeg decode of the same files, each run a child process.
find_package(PkgConfig REQUIRED)
pkg_check_modules(FFTW3 REQUIRED IMPORTED_TARGET fftw3)
add_executable(waveform_bench ${CMAKE_CURRENT_SOURCE_DIR}/waveform_bench.cpp)
target_link_libraries(waveform_bench PRIVATE Threads::Threads PkgConfig::FFTW3)
target_compile_definitions(waveform_bench PRIVATE WAVEFORM_ANALYZE="$<TARGET_FILE:waveform-analyze>"
                          WAVEFORM_INPUTS="${CMAKE_CURRENT_BINARY_DIR}/waveform-inputs")
add_dependencies(waveform_bench waveform-analyze)
