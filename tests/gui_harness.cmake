# Harness for tests of windows: main() with Xvfb and a wxApp (gui_harness.h).
add_library(tqv_gui_harness STATIC ${CMAKE_CURRENT_LIST_DIR}/gui_harness.cpp)
target_include_directories(tqv_gui_harness PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(tqv_gui_harness PUBLIC tqv_task_list tqv_wx GTest::gtest)

# The harness's own helpers (answering dialogs, modal driving, menu commands,
# focus, the fake UTC clock).
add_executable(gui_harness_test ${CMAKE_CURRENT_LIST_DIR}/gui_harness_test.cpp)
target_link_libraries(gui_harness_test PRIVATE tqv_gui_harness)
gtest_discover_tests(gui_harness_test)
