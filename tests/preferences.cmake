add_executable(preferences_test ${CMAKE_CURRENT_LIST_DIR}/preferences_test.cpp)
target_link_libraries(preferences_test PRIVATE tqv_preferences GTest::gtest_main)
# Threaded: a load that could wait for ever runs on a thread with a deadline.
gtest_discover_tests(preferences_test NO_PRETTY_VALUES PROPERTIES LABELS threaded)
