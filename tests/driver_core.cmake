# Driver core tests. The unit tests need no receiver; the others run the core
# through the real pipe layer against the simulated receiver (tqv650sim),
# never against the real libusb.
add_executable(driver_core_unit_test ${CMAKE_CURRENT_LIST_DIR}/driver_core_unit_test.cpp)
target_link_libraries(driver_core_unit_test PRIVATE tqv650_core_obj tqv650_pipe_obj tqv650sim GTest::gtest_main)
gtest_discover_tests(driver_core_unit_test)

add_executable(driver_core_sim_test ${CMAKE_CURRENT_LIST_DIR}/driver_core_sim_test.cpp)
target_link_libraries(driver_core_sim_test PRIVATE tqv650_core_obj tqv650_pipe_obj tqv650sim GTest::gtest_main)
gtest_discover_tests(driver_core_sim_test PROPERTIES LABELS threaded)

add_executable(driver_core_stream_test ${CMAKE_CURRENT_LIST_DIR}/driver_core_stream_test.cpp)
target_link_libraries(driver_core_stream_test PRIVATE tqv650_core_obj tqv650_pipe_obj tqv650sim GTest::gtest_main)
gtest_discover_tests(driver_core_stream_test PROPERTIES LABELS threaded)
