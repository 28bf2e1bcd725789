# The mouse wheel in the windows whose content scrolls (dialog_support.h):
# it scrolls past the value controls. GTK's own headers, for the widgets'
# events (also for tests that ask GTK where the focus is).
pkg_check_modules(TQV_GTK3 REQUIRED IMPORTED_TARGET GLOBAL gtk+-3.0)
add_library(tqv_scroll_wheel STATIC ${CMAKE_CURRENT_LIST_DIR}/scroll_wheel.cpp)
target_include_directories(tqv_scroll_wheel PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(tqv_scroll_wheel PUBLIC tqv_wx PRIVATE PkgConfig::TQV_GTK3)

# The task-list, diagnostic and test-path dialogs, with their window-free
# rules in a library of their own.
add_library(tqv_dialog_rules STATIC
  ${CMAKE_CURRENT_LIST_DIR}/advanced_config_rules.cpp
  ${CMAKE_CURRENT_LIST_DIR}/path_select_rules.cpp)
target_include_directories(tqv_dialog_rules PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(tqv_dialog_rules PUBLIC tqv_task_list tqv_number_text)

add_library(tqv_dialogs STATIC
  ${CMAKE_CURRENT_LIST_DIR}/advanced_config_dialog.cpp
  ${CMAKE_CURRENT_LIST_DIR}/path_chooser.cpp
  ${CMAKE_CURRENT_LIST_DIR}/path_select_dialog.cpp
  ${CMAKE_CURRENT_LIST_DIR}/diagnostic_options_dialog.cpp)
target_include_directories(tqv_dialogs PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(tqv_dialogs PUBLIC tqv_dialog_rules tqv_task_runner_dialog tqv_preferences tqv_scroll_wheel tqv_wx)
