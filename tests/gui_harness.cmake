# The GUI test harness's own helpers (answering dialogs, modal driving,
# menu commands, focus, the fake UTC clock).
add_executable(gui_harness_test ${CMAKE_CURRENT_LIST_DIR}/gui_harness_test.cpp)
target_link_libraries(gui_harness_test PRIVATE tqv_gui_harness)
gtest_discover_tests(gui_harness_test)
