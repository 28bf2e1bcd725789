# The program version shown in the title and the About box.

# Build number shown as "rev. <number>"; empty for a development version.
set(TQV_BUILD_NUMBER "" CACHE STRING "Build number of the recorder (empty: development version)")

add_library(tqv_program_version STATIC ${CMAKE_CURRENT_LIST_DIR}/program_version.cpp)
target_include_directories(tqv_program_version PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(tqv_program_version PRIVATE tqv_number_text)
if(NOT TQV_BUILD_NUMBER STREQUAL "")
  set_property(SOURCE ${CMAKE_CURRENT_LIST_DIR}/program_version.cpp APPEND PROPERTY
    COMPILE_DEFINITIONS "TQV_BUILD_NUMBER=\"${TQV_BUILD_NUMBER}\"")
endif()
