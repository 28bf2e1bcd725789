# The main window's commands: the Help menu's plain side, the homepage
# setting, and the manual and licence text in the build tree's resources/
# folder beside the program (gui/main_window.cmake links them into the window
# and the program).

# Address opened by Help > "TQV650 Recorder Homepage"; empty opens the
# bundled manual.
set(TQV_HOMEPAGE_URL "" CACHE STRING "Homepage address of the recorder (empty: the bundled manual)")

add_library(tqv_help_commands STATIC ${CMAKE_CURRENT_LIST_DIR}/help_commands.cpp)
target_include_directories(tqv_help_commands PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(tqv_help_commands PUBLIC tqv_osapi PRIVATE tqv_utf8_text)
if(NOT TQV_HOMEPAGE_URL STREQUAL "")
  target_compile_definitions(tqv_help_commands PRIVATE "TQV_HOMEPAGE_URL=\"${TQV_HOMEPAGE_URL}\"")
endif()

# tqv_copy_resources(<target> <file>...): a target that copies the files
# from resources/ of the source tree into resources/ of the build tree.
function(tqv_copy_resources target)
  set(outputs "")
  foreach(file IN LISTS ARGN)
    add_custom_command(
      OUTPUT ${CMAKE_BINARY_DIR}/resources/${file}
      COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_SOURCE_DIR}/resources/${file} ${CMAKE_BINARY_DIR}/resources/${file}
      DEPENDS ${CMAKE_SOURCE_DIR}/resources/${file}
      COMMENT "Copying ${file} into resources/")
    list(APPEND outputs ${CMAKE_BINARY_DIR}/resources/${file})
  endforeach()
  add_custom_target(${target} ALL DEPENDS ${outputs})
endfunction()

tqv_copy_resources(tqv_help_files tqv650recorder.html license.txt)
