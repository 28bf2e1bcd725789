# Status line, overflow report and data-timer period of the main window
# (plain functions).
add_library(tqv_recording_status STATIC ${CMAKE_CURRENT_LIST_DIR}/recording_status.cpp)
target_include_directories(tqv_recording_status PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(tqv_recording_status PUBLIC tqv_tqv650_control PRIVATE tqv_number_text)
