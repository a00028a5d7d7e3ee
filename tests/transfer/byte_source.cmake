# The decoder's byte source over a real transfer queue.
orvik_add_test(byte_source_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/byte_source_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/transfer_feeder.cpp
          ${CMAKE_SOURCE_DIR}/tests/decode/jpeg_fixtures.cpp
  LIBS orvik_transfer orvik_shell orvik_platform JPEG::JPEG)
