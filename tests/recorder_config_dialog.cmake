# Tests of the SDR configuration dialog: the form's conversions and checks
# without a window, and the dialog itself under Xvfb, also opened from the
# main window.
add_executable(recorder_config_form_test ${CMAKE_CURRENT_LIST_DIR}/recorder_config_form_test.cpp)
target_link_libraries(recorder_config_form_test PRIVATE tqv_recorder_config_form tqv_preferences GTest::gtest_main)
gtest_discover_tests(recorder_config_form_test)

add_executable(recorder_config_dialog_test ${CMAKE_CURRENT_LIST_DIR}/recorder_config_dialog_test.cpp)
target_link_libraries(recorder_config_dialog_test
  PRIVATE tqv_recorder_config_dialog tqv_recorder_config_form tqv_main_window tqv_preferences tqv_gui_harness)
# One test opens the dialog from the main window, which runs its timers.
gtest_discover_tests(recorder_config_dialog_test PROPERTIES LABELS threaded)
