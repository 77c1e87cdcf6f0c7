velmaridon_fuzz(pdb_fuzz SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/pdb_fuzz.cpp DEPS velmaridon_pdb)
