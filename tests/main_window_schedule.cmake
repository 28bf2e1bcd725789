# The main window's scheduler under Xvfb, also under a local zone far from
# UTC.
add_executable(main_window_schedule_test ${CMAKE_CURRENT_LIST_DIR}/main_window_schedule_test.cpp)
target_link_libraries(main_window_schedule_test PRIVATE tqv_main_window tqv_gui_harness)
gtest_discover_tests(main_window_schedule_test)
gtest_discover_tests(main_window_schedule_test TEST_SUFFIX .chatham PROPERTIES ENVIRONMENT TZ=Pacific/Chatham)

# A scheduled recording from the armed window to checked files, with the
# simulated receiver through the real SoapySDR (set up once every folder has
# been read, as the simulator is defined by a later fragment).
function(main_window_schedule_e2e_test)
  if(NOT (TARGET tqv650sim AND COMMAND tqv_use_sim_module AND COMMAND tqv_binding_runtime))
    return()
  endif()
  set(name main_window_schedule_e2e_test)
  add_executable(${name} ${CMAKE_SOURCE_DIR}/tests/${name}.cpp)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE tqv_main_window tqv_tqv650_comm tqv_iq_header tqv_gui_harness)
  tqv_use_sim_module(${name})
  tqv_binding_runtime(${name})
  gtest_discover_tests(${name} PROPERTIES LABELS threaded DISCOVERY_TIMEOUT 60)
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL main_window_schedule_e2e_test)
