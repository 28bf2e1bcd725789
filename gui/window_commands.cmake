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

set(TQV_HELP_FILES tqv650recorder.html license.txt)
set(TQV_HELP_OUTPUTS "")
foreach(help_file IN LISTS TQV_HELP_FILES)
  add_custom_command(
    OUTPUT ${CMAKE_BINARY_DIR}/resources/${help_file}
    COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_SOURCE_DIR}/resources/${help_file} ${CMAKE_BINARY_DIR}/resources/${help_file}
    DEPENDS ${CMAKE_SOURCE_DIR}/resources/${help_file}
    COMMENT "Copying ${help_file} into resources/")
  list(APPEND TQV_HELP_OUTPUTS ${CMAKE_BINARY_DIR}/resources/${help_file})
endforeach()
add_custom_target(tqv_help_files ALL DEPENDS ${TQV_HELP_OUTPUTS})
