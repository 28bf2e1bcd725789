# The main window's recording sequence, polling and closing under Xvfb with
# the scripted receiver.
add_executable(main_window_recording_test ${CMAKE_CURRENT_LIST_DIR}/main_window_recording_test.cpp)
target_include_directories(main_window_recording_test PRIVATE ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(main_window_recording_test PRIVATE tqv_main_window tqv_tqv650_comm tqv_gui_harness)
gtest_discover_tests(main_window_recording_test PROPERTIES LABELS threaded)
