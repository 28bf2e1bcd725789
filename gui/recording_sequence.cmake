#The recording sequence 's logic: the start steps, the stop, the status run' s
#recording part and the task runs(plain code, no window).
add_library(tqv_recording_sequence STATIC ${CMAKE_CURRENT_LIST_DIR} / recording_sequence.cpp)
    target_include_directories(tqv_recording_sequence PUBLIC ${CMAKE_CURRENT_LIST_DIR})
        target_link_libraries(tqv_recording_sequence PUBLIC tqv_schedule tqv_tqv650_control PRIVATE tqv_recording_status
                                  tqv_preferences tqv_crash_report)
