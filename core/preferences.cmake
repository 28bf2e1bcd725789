# Preferences store (nlohmann ordered_json values and reader; numbers read
# with number_text).
add_library(tqv_preferences STATIC ${CMAKE_CURRENT_LIST_DIR}/preferences.cpp)
target_include_directories(tqv_preferences PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(tqv_preferences PUBLIC tqv_osapi PRIVATE tqv_number_text tqv_utf8_text)
