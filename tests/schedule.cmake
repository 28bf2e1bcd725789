# Scheduler logic, run a second time under a local zone far from UTC to show
# that nothing reads local time.
add_executable(schedule_test ${CMAKE_CURRENT_LIST_DIR}/schedule_test.cpp)
target_link_libraries(schedule_test PRIVATE tqv_schedule GTest::gtest_main)
gtest_discover_tests(schedule_test)
gtest_discover_tests(schedule_test TEST_SUFFIX .chatham PROPERTIES ENVIRONMENT TZ=Pacific/Chatham)
