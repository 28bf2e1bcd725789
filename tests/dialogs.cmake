# Tests of the task-list, diagnostic and test-path dialogs: their rules as
# tables, and the windows for real under Xvfb.
add_executable(dialog_rules_test ${CMAKE_CURRENT_LIST_DIR}/dialog_rules_test.cpp)
target_link_libraries(dialog_rules_test PRIVATE tqv_dialog_rules GTest::gtest_main)
gtest_discover_tests(dialog_rules_test)

add_executable(dialogs_gui_test ${CMAKE_CURRENT_LIST_DIR}/dialogs_gui_test.cpp)
target_link_libraries(dialogs_gui_test PRIVATE tqv_dialogs tqv_gui_harness PkgConfig::TQV_XTST)
gtest_discover_tests(dialogs_gui_test PROPERTIES LABELS threaded)

add_executable(help_commands_test ${CMAKE_CURRENT_LIST_DIR}/help_commands_test.cpp)
target_link_libraries(help_commands_test PRIVATE tqv_help_commands GTest::gtest_main)
gtest_discover_tests(help_commands_test)
