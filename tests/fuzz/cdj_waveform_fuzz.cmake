velmaridon_fuzz(cdj_waveform_fuzz SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/cdj_waveform_fuzz.cpp DEPS velmaridon_waveform)
