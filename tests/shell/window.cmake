# The viewer window: the real frame with the program's resources and the
# real window procedure, on Qt's offscreen platform with a 1024 x 768
# primary screen. WinDefWindowProc is wrapped at link time so that the tests
# see which calls reach the default procedure.
orvik_add_test(shell_window_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/viewer_window_support.cpp
    ${CMAKE_CURRENT_LIST_DIR}/window_command_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/window_paint_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/window_timer_test.cpp
    ${CMAKE_SOURCE_DIR}/tests/decode/jpeg_fixtures.cpp
    ${CMAKE_SOURCE_DIR}/tests/transfer/transfer_feeder.cpp
  LIBS orvik_resources orvik_decode orvik_shell Qt6::Widgets Qt6::Test
  ENV ${ORVIK_SCREEN_1024x768})
target_link_options(shell_window_test PRIVATE "LINKER:--wrap=_Z16WinDefWindowProcjjjj")
