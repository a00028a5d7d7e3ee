# The decoding run and the decode worker over a real queue, real windows
# (Qt's offscreen platform) and djpeg's reference output.
set(decode_test_support
  ${CMAKE_CURRENT_LIST_DIR}/jpeg_fixtures.cpp
  ${CMAKE_CURRENT_LIST_DIR}/decode_support.cpp
  ${CMAKE_CURRENT_LIST_DIR}/window_harness.cpp
  ${CMAKE_SOURCE_DIR}/tests/transfer/transfer_feeder.cpp)
orvik_add_test(worker_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/worker_test.cpp ${decode_test_support}
  LIBS orvik_decode
  ENV QT_QPA_PLATFORM=offscreen)
orvik_add_test(decode_pixels_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/decode_pixels_test.cpp ${decode_test_support}
  LIBS orvik_decode
  ENV QT_QPA_PLATFORM=offscreen)
orvik_add_test(bad_input_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/bad_input_test.cpp ${decode_test_support}
  LIBS orvik_decode
  ENV QT_QPA_PLATFORM=offscreen)
