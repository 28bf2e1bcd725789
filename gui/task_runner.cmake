# Task runner: the task-list language and its worker (no window), and the
# TaskRunnerDialog window.
find_package(wxWidgets REQUIRED COMPONENTS core base)
include(${wxWidgets_USE_FILE})
# wxWidgets for targets in other folders (tests): include folders,
# definitions and flags that the use-file sets for this folder only.
add_library(tqv_wx INTERFACE)
target_include_directories(tqv_wx SYSTEM INTERFACE ${wxWidgets_INCLUDE_DIRS})
target_compile_definitions(tqv_wx INTERFACE ${wxWidgets_DEFINITIONS})
target_compile_options(tqv_wx INTERFACE ${wxWidgets_CXX_FLAGS})
target_link_libraries(tqv_wx INTERFACE ${wxWidgets_LIBRARIES})
pkg_check_modules(TQV_CURL REQUIRED IMPORTED_TARGET GLOBAL libcurl)

add_library(tqv_task_list STATIC
  ${CMAKE_CURRENT_LIST_DIR}/command_line.cpp
  ${CMAKE_CURRENT_LIST_DIR}/process_runner.cpp
  ${CMAKE_CURRENT_LIST_DIR}/http_get.cpp
  ${CMAKE_CURRENT_LIST_DIR}/task_list.cpp)
target_include_directories(tqv_task_list PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(tqv_task_list PUBLIC tqv_number_text tqv_osapi PkgConfig::TQV_CURL Threads::Threads)

add_library(tqv_task_runner_dialog STATIC ${CMAKE_CURRENT_LIST_DIR}/task_runner_dialog.cpp)
target_include_directories(tqv_task_runner_dialog PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(tqv_task_runner_dialog PUBLIC tqv_task_list tqv_wx PRIVATE tqv_utf8_text)
