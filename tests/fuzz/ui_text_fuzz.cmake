velmaridon_fuzz(ui_text_fuzz SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/ui_text_fuzz.cpp DEPS velmaridon_ui_core)
