# The main window's scheduler under Xvfb, also under a local zone far from
# UTC.
add_executable(main_window_schedule_test ${CMAKE_CURRENT_LIST_DIR}/main_window_schedule_test.cpp)
target_link_libraries(main_window_schedule_test PRIVATE tqv_main_window tqv_gui_harness)
gtest_discover_tests(main_window_schedule_test)
gtest_discover_tests(main_window_schedule_test TEST_SUFFIX .chatham PROPERTIES ENVIRONMENT TZ=Pacific/Chatham)
