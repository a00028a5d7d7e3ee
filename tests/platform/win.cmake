# Window-system tests, on Qt's offscreen platform with one primary screen of
# 1024 x 768 pels. Any test that needs such a screen can use the same
# environment: QT_QPA_PLATFORM=offscreen:configfile=<this folder>/screen-1024x768.json
set(ORVIK_SCREEN_1024x768
    "QT_QPA_PLATFORM=offscreen:configfile=${CMAKE_CURRENT_LIST_DIR}/screen-1024x768.json")
orvik_add_test(platform_win_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/win_support.cpp
    ${CMAKE_CURRENT_LIST_DIR}/win_window_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/win_paint_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/win_place_test.cpp
  LIBS orvik_platform Qt6::Widgets Qt6::Test
  ENV ${ORVIK_SCREEN_1024x768})
