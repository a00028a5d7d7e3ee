# Window placement and title, on Qt's offscreen platform: a primary screen
# of 1024 x 768 pels, and one no larger than the 40-pel margin.
orvik_add_test(placement_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/placement_test.cpp
  LIBS orvik_decode orvik_shell Qt6::Widgets
  ENV "QT_QPA_PLATFORM=offscreen:configfile=${CMAKE_SOURCE_DIR}/tests/platform/screen-1024x768.json")
orvik_add_test(placement_small_screen_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/placement_small_screen_test.cpp
  LIBS orvik_shell Qt6::Widgets
  ENV "QT_QPA_PLATFORM=offscreen:configfile=${CMAKE_CURRENT_LIST_DIR}/screen-32x24.json")
