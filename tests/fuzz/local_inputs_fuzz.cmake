velmaridon_fuzz(local_inputs_fuzz SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/local_inputs_fuzz.cpp DEPS velmaridon_main)
