velmaridon_fuzz(qtn_listener_fuzz SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/qtn_listener_fuzz.cpp DEPS velmaridon_networking)
target_include_directories(qtn_listener_fuzz PRIVATE ${CMAKE_SOURCE_DIR}/tests)
