velmaridon_fuzz(nfs_client_fuzz SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/nfs_client_fuzz.cpp DEPS velmaridon_nfs)
