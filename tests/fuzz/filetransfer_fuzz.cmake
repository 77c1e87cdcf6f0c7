velmaridon_fuzz(filetransfer_fuzz SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/filetransfer_fuzz.cpp DEPS velmaridon_stagelinq RUNS 8000)
