# UTF-8 texts from outside: decoding and a form that a window can show.
add_library(tqv_utf8_text STATIC ${CMAKE_CURRENT_LIST_DIR}/utf8_text.cpp)
target_include_directories(tqv_utf8_text PUBLIC ${CMAKE_CURRENT_LIST_DIR})
