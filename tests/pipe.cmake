# Pipe layer tests against the simulated receiver (threaded: the layer's event
# thread completes the transfers).
add_executable(driver_pipe_test ${CMAKE_CURRENT_LIST_DIR}/driver_pipe_test.cpp)
target_include_directories(driver_pipe_test PRIVATE
  $<TARGET_PROPERTY:PkgConfig::LIBUSB,INTERFACE_INCLUDE_DIRECTORIES>)
target_link_libraries(driver_pipe_test PRIVATE tqv650_pipe_obj tqv650sim GTest::gtest_main)
gtest_discover_tests(driver_pipe_test PROPERTIES LABELS threaded TIMEOUT 60)
