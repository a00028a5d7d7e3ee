# The icon and About picture: their data, and a frame loading them on Qt's
# offscreen platform.
orvik_add_test(artwork_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/artwork_test.cpp
  LIBS orvik_shell Qt6::Widgets
  ENV "QT_QPA_PLATFORM=offscreen")
