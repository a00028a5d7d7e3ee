# Transfer stream tests, over the real socket queue.
orvik_add_test(transfer_stream_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/transfer_stream_test.cpp
  LIBS orvik_transfer)
