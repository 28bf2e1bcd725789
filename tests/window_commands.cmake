# The main window's commands under Xvfb: settings dialogs, Help menu, Browse.
add_executable(window_commands_test ${CMAKE_CURRENT_LIST_DIR}/window_commands_test.cpp)
target_link_libraries(window_commands_test PRIVATE tqv_main_window tqv_gui_harness)
gtest_discover_tests(window_commands_test PROPERTIES LABELS threaded)
