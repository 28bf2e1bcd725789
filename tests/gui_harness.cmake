# Harness for tests of windows: main() with Xvfb and a wxApp (gui_harness.h).
add_library(tqv_gui_harness STATIC ${CMAKE_CURRENT_LIST_DIR}/gui_harness.cpp)
target_include_directories(tqv_gui_harness PUBLIC ${CMAKE_CURRENT_LIST_DIR})
pkg_check_modules(TQV_X11 REQUIRED IMPORTED_TARGET GLOBAL x11)
target_link_libraries(tqv_gui_harness PUBLIC tqv_task_list tqv_wx GTest::gtest PRIVATE PkgConfig::TQV_X11)
# XTest, for tests that turn the mouse wheel (x11_wheel.h).
pkg_check_modules(TQV_XTST REQUIRED IMPORTED_TARGET GLOBAL xtst)

# The harness's own helpers (answering dialogs, modal driving, menu commands,
# focus, the fake UTC clock), and what a test process leaves behind, seen on
# gui_harness_child, a test process that gui_harness_test starts, ends and kills.
add_executable(gui_harness_child ${CMAKE_CURRENT_LIST_DIR}/gui_harness_child.cpp)
target_link_libraries(gui_harness_child PRIVATE tqv_gui_harness)
add_executable(gui_harness_test ${CMAKE_CURRENT_LIST_DIR}/gui_harness_test.cpp)
target_link_libraries(gui_harness_test PRIVATE tqv_gui_harness)
target_compile_definitions(gui_harness_test PRIVATE TQV_HARNESS_CHILD="$<TARGET_FILE:gui_harness_child>")
add_dependencies(gui_harness_test gui_harness_child)
gtest_discover_tests(gui_harness_test)
