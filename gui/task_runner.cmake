# Task runner: the task-list language and its worker (no window), and the
# TaskRunnerDialog window.
find_package(wxWidgets REQUIRED COMPONENTS core base)
include(${wxWidgets_USE_FILE})
if(NOT TARGET PkgConfig::TQV_CURL)
  pkg_check_modules(TQV_CURL REQUIRED IMPORTED_TARGET GLOBAL libcurl)
endif()

add_library(tqv_task_list STATIC
  ${CMAKE_CURRENT_LIST_DIR}/command_line.cpp
  ${CMAKE_CURRENT_LIST_DIR}/process_runner.cpp
  ${CMAKE_CURRENT_LIST_DIR}/http_get.cpp
  ${CMAKE_CURRENT_LIST_DIR}/task_list.cpp)
target_include_directories(tqv_task_list PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(tqv_task_list PUBLIC tqv_number_text PkgConfig::TQV_CURL Threads::Threads)

add_library(tqv_task_runner_dialog STATIC ${CMAKE_CURRENT_LIST_DIR}/task_runner_dialog.cpp)
target_include_directories(tqv_task_runner_dialog PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(tqv_task_runner_dialog PUBLIC tqv_task_list ${wxWidgets_LIBRARIES})
