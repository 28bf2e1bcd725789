# OS-service tests: branch logic per system against a recording platform,
# Linux leaf calls for real; every test under a temporary HOME.
foreach(name osapi_directories osapi_hibernation_inhibit osapi_process osapi_shell)
  add_executable(${name}_test ${CMAKE_CURRENT_LIST_DIR}/${name}_test.cpp)
  target_link_libraries(${name}_test PRIVATE tqv_osapi tqv_preferences GTest::gtest_main)
endforeach()
gtest_discover_tests(osapi_directories_test NO_PRETTY_VALUES)
gtest_discover_tests(osapi_hibernation_inhibit_test)
gtest_discover_tests(osapi_process_test)
# Started children are reaped by a background thread.
gtest_discover_tests(osapi_shell_test PROPERTIES LABELS threaded)
# Clean children and the reaper thread.
add_executable(osapi_child_test ${CMAKE_CURRENT_LIST_DIR}/osapi_child_test.cpp)
target_link_libraries(osapi_child_test PRIVATE tqv_osapi GTest::gtest_main)
gtest_discover_tests(osapi_child_test PROPERTIES LABELS threaded)
