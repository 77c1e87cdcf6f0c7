velmaridon_fuzz(beatgrid_fuzz SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/beatgrid_fuzz.cpp DEPS velmaridon_beatgrid)
