# Tests of the task runner: the language and worker with fakes, the word
# splitter, real child processes, HTTP against a loopback server, and the
# dialog in a real window under Xvfb.
add_executable(task_helper ${CMAKE_CURRENT_LIST_DIR}/task_helper.cpp)

add_executable(task_list_test
  ${CMAKE_CURRENT_LIST_DIR}/task_list_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/task_command_line_test.cpp)
target_link_libraries(task_list_test PRIVATE tqv_task_list GTest::gtest_main)
gtest_discover_tests(task_list_test)

add_executable(task_process_test ${CMAKE_CURRENT_LIST_DIR}/task_process_test.cpp)
target_link_libraries(task_process_test PRIVATE tqv_task_list GTest::gtest_main)
target_compile_definitions(task_process_test PRIVATE TASK_HELPER="$<TARGET_FILE:task_helper>")
add_dependencies(task_process_test task_helper)
gtest_discover_tests(task_process_test PROPERTIES LABELS threaded)

pkg_check_modules(TQV_HTTPLIB REQUIRED IMPORTED_TARGET GLOBAL cpp-httplib)
add_executable(task_http_test ${CMAKE_CURRENT_LIST_DIR}/task_http_test.cpp)
target_link_libraries(task_http_test PRIVATE tqv_task_list PkgConfig::TQV_HTTPLIB GTest::gtest_main)
gtest_discover_tests(task_http_test PROPERTIES LABELS threaded)

add_executable(task_runner_dialog_test ${CMAKE_CURRENT_LIST_DIR}/task_runner_dialog_test.cpp)
target_link_libraries(task_runner_dialog_test PRIVATE tqv_task_runner_dialog tqv_gui_harness)
gtest_discover_tests(task_runner_dialog_test PROPERTIES LABELS threaded)
