add_library(tqv_number_text STATIC ${CMAKE_CURRENT_LIST_DIR}/number_text.cpp)
target_include_directories(tqv_number_text PUBLIC ${CMAKE_CURRENT_LIST_DIR})
