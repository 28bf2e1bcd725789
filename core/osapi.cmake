# OS services: per-user folders, desktop entry, sleep inhibition, process
# priority, opening files and URLs, whole pages from the system and the
# machine's memory size, the platform leaf layer under them, and clean child
# processes with their reaper (shared with the task runner).
add_library(tqv_osapi STATIC
  ${CMAKE_CURRENT_LIST_DIR}/osapi_platform.cpp
  ${CMAKE_CURRENT_LIST_DIR}/osapi_child.cpp
  ${CMAKE_CURRENT_LIST_DIR}/osapi_path.cpp
  ${CMAKE_CURRENT_LIST_DIR}/osapi_directories.cpp
  ${CMAKE_CURRENT_LIST_DIR}/osapi_desktop_entry.cpp
  ${CMAKE_CURRENT_LIST_DIR}/osapi_hibernation_inhibit.cpp
  ${CMAKE_CURRENT_LIST_DIR}/osapi_memory.cpp
  ${CMAKE_CURRENT_LIST_DIR}/osapi_process.cpp
  ${CMAKE_CURRENT_LIST_DIR}/osapi_shell.cpp)
target_include_directories(tqv_osapi PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(tqv_osapi PUBLIC Threads::Threads PRIVATE tqv_utf8_text)
