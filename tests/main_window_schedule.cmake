# The main window's scheduler under Xvfb, also under a local zone far from
# UTC.
add_executable(main_window_schedule_test ${CMAKE_CURRENT_LIST_DIR}/main_window_schedule_test.cpp)
target_link_libraries(main_window_schedule_test PRIVATE tqv_main_window tqv_gui_harness)
gtest_discover_tests(main_window_schedule_test)
gtest_discover_tests(main_window_schedule_test TEST_SUFFIX .chatham PROPERTIES ENVIRONMENT TZ=Pacific/Chatham)

# A scheduled recording from the armed window to checked files, with the
# simulated receiver through the real SoapySDR.
add_executable(main_window_schedule_e2e_test ${CMAKE_CURRENT_LIST_DIR}/main_window_schedule_e2e_test.cpp)
target_include_directories(main_window_schedule_e2e_test PRIVATE ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(main_window_schedule_e2e_test PRIVATE
  tqv_main_window tqv_tqv650_comm tqv_iq_header tqv_gui_harness)
tqv_use_sim_module(main_window_schedule_e2e_test)
tqv_binding_runtime(main_window_schedule_e2e_test)
gtest_discover_tests(main_window_schedule_e2e_test PROPERTIES LABELS threaded DISCOVERY_TIMEOUT 60)
