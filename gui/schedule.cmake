# The recording scheduler's logic: time windows, arming and the check
# (plain code, no window).
add_library(tqv_schedule STATIC ${CMAKE_CURRENT_LIST_DIR}/schedule.cpp)
target_include_directories(tqv_schedule PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(tqv_schedule PUBLIC tqv_preferences PRIVATE tqv_number_text)
