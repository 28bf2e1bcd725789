# The recorder program: the window-free rules of the main window (summary,
# log lines, enabled states), the main window and the program tqv650recorder
# with its application object.

add_library(tqv_main_window_text STATIC ${CMAKE_CURRENT_LIST_DIR}/main_window_text.cpp)
target_include_directories(tqv_main_window_text PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(tqv_main_window_text PUBLIC tqv_number_text)

# The signals that end the program in order.
add_library(tqv_end_signals STATIC ${CMAKE_CURRENT_LIST_DIR}/end_signals.cpp)
target_include_directories(tqv_end_signals PUBLIC ${CMAKE_CURRENT_LIST_DIR})

# The window and what the program runs it with, with the scheduler it
# carries out and the dialogs and Help commands it opens; tests link this
# library.
add_library(tqv_main_window STATIC
  ${CMAKE_CURRENT_LIST_DIR}/app_support.cpp
  ${CMAKE_CURRENT_LIST_DIR}/main_window.cpp
  ${CMAKE_CURRENT_LIST_DIR}/main_window_commands.cpp
  ${CMAKE_CURRENT_LIST_DIR}/main_window_recording.cpp
  ${CMAKE_CURRENT_LIST_DIR}/main_window_schedule.cpp
  ${CMAKE_CURRENT_LIST_DIR}/output_window.cpp)
target_include_directories(tqv_main_window PUBLIC ${CMAKE_CURRENT_LIST_DIR})
# The toolkit's GTK below it: the close box during a task dialog, and the
# main loop's depth (whether a modal loop runs).
pkg_check_modules(TQV_GTK3 REQUIRED IMPORTED_TARGET GLOBAL gtk+-3.0)
target_link_libraries(tqv_main_window PRIVATE PkgConfig::TQV_GTK3)
target_link_libraries(tqv_main_window PUBLIC
  tqv_main_window_text tqv_crash_report tqv_program_version tqv_recording_status tqv_tqv650_control tqv_preferences tqv_osapi tqv_task_runner_dialog tqv_wx Threads::Threads
  tqv_schedule tqv_recording_sequence tqv_help_commands tqv_dialogs tqv_recorder_config_dialog tqv_end_signals)

# resources/ of the build tree: the window and desktop icons.
tqv_copy_resources(tqv_icons favicon.ico icon.png)

# The program, at the top of the build folder beside resources/.
add_executable(tqv650recorder ${CMAKE_CURRENT_LIST_DIR}/app.cpp)
target_link_libraries(tqv650recorder PRIVATE tqv_main_window)
# The throw hook of app.cpp records where exceptions are thrown.
target_link_options(tqv650recorder PRIVATE "-Wl,--wrap=__cxa_throw")
tqv_binding_runtime(tqv650recorder)
add_dependencies(tqv650recorder tqv_icons tqv_help_files)
