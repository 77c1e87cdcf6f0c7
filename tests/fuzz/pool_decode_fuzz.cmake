velmaridon_fuzz(pool_decode_fuzz SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/pool_decode_fuzz.cpp DEPS velmaridon_waveform RUNS 400)
