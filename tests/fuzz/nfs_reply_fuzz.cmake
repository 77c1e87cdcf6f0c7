velmaridon_fuzz(nfs_reply_fuzz SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/nfs_reply_fuzz.cpp DEPS velmaridon_nfs)
