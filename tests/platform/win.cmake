# Window-system tests, on Qt's offscreen platform with one primary screen of
# 1024 x 768 pels (screen-1024x768.json beside this file; the frame's
# decoration there is 2 pels on every side).
#
# Any test that needs a 1024 x 768 primary screen passes the same
# environment, ORVIK_SCREEN_1024x768 (a global cache variable, so visible in
# every tests/ folder):
#   orvik_add_test(my_test SOURCES ... LIBS ... ENV ${ORVIK_SCREEN_1024x768})
# which is QT_QPA_PLATFORM=offscreen:configfile=<this folder>/screen-1024x768.json
set(ORVIK_SCREEN_1024x768
    "QT_QPA_PLATFORM=offscreen:configfile=${CMAKE_CURRENT_LIST_DIR}/screen-1024x768.json"
    CACHE INTERNAL "test environment: Qt offscreen platform with a 1024 x 768 primary screen")
orvik_add_test(platform_win_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/win_support.cpp
    ${CMAKE_CURRENT_LIST_DIR}/win_window_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/win_paint_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/win_place_test.cpp
  LIBS orvik_platform Qt6::Widgets Qt6::Test
  ENV ${ORVIK_SCREEN_1024x768})
