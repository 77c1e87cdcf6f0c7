velmaridon_fuzz(cue_block_fuzz SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/cue_block_fuzz.cpp DEPS velmaridon_prolink)
