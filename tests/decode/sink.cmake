# The bitmap sink. calloc is wrapped so that a test can refuse the
# picture's allocation.
orvik_add_test(sink_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/sink_test.cpp LIBS orvik_decode)
target_link_options(sink_test PRIVATE -Wl,--wrap=calloc)
