# Tests of the main window and the program: the window-free rules, the
# window itself under Xvfb, and the real program started as a child.
add_executable(main_window_text_test ${CMAKE_CURRENT_LIST_DIR}/main_window_text_test.cpp)
target_link_libraries(main_window_text_test PRIVATE tqv_main_window_text tqv_crash_report tqv_program_version
  GTest::gtest_main)
gtest_discover_tests(main_window_text_test)

# The version of a build whose build number is set.
add_executable(program_version_build_test
  ${CMAKE_CURRENT_LIST_DIR}/program_version_build_test.cpp
  ${CMAKE_SOURCE_DIR}/gui/program_version.cpp)
target_include_directories(program_version_build_test PRIVATE ${CMAKE_SOURCE_DIR}/gui)
target_compile_definitions(program_version_build_test PRIVATE TQV_BUILD_NUMBER="117")
target_link_libraries(program_version_build_test PRIVATE tqv_number_text GTest::gtest_main)
gtest_discover_tests(program_version_build_test)

# The output window's reader thread: threaded.
add_executable(main_window_test ${CMAKE_CURRENT_LIST_DIR}/main_window_test.cpp)
target_link_libraries(main_window_test PRIVATE tqv_main_window tqv_gui_harness)
gtest_discover_tests(main_window_test PROPERTIES LABELS threaded)

# The signals that end the program, in child processes.
add_executable(end_signals_test ${CMAKE_CURRENT_LIST_DIR}/end_signals_test.cpp)
target_link_libraries(end_signals_test PRIVATE tqv_end_signals GTest::gtest_main)
gtest_discover_tests(end_signals_test NO_PRETTY_VALUES)

# The program as a child: its normal run on the harness's Xvfb screen.
add_executable(app_test ${CMAKE_CURRENT_LIST_DIR}/app_test.cpp)
pkg_check_modules(TQV_XTST REQUIRED IMPORTED_TARGET xtst)
target_link_libraries(app_test PRIVATE tqv_program_version tqv_main_window tqv_gui_harness PkgConfig::TQV_X11
  PkgConfig::TQV_XTST)
tqv_use_sim_module(app_test)
target_compile_definitions(app_test PRIVATE TQV_PROGRAM="$<TARGET_FILE:tqv650recorder>")
add_dependencies(app_test tqv650recorder)
# The program runs the output window's reader thread: threaded.
gtest_discover_tests(app_test NO_PRETTY_VALUES PROPERTIES LABELS threaded)
