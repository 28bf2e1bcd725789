add_executable(utf8_text_test ${CMAKE_CURRENT_LIST_DIR}/utf8_text_test.cpp)
target_link_libraries(utf8_text_test PRIVATE tqv_utf8_text GTest::gtest_main)
gtest_discover_tests(utf8_text_test)
