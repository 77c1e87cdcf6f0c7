velmaridon_fuzz(data_packet_fuzz SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/data_packet_fuzz.cpp DEPS velmaridon_prolink)
