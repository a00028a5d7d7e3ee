# Queue service tests, over the real socket queue; each test has a runtime
# directory of its own.
orvik_add_test(platform_queue_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/queue_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/queue_input_test.cpp
  LIBS orvik_platform)
