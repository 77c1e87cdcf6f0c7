velmaridon_fuzz(settings_fuzz SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/settings_fuzz.cpp DEPS velmaridon_main)
