velmaridon_fuzz(qtn_decode_fuzz SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/qtn_decode_fuzz.cpp DEPS velmaridon_qtn)
