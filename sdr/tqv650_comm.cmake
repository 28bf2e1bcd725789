# Receiver communication: the sample re-layout into file layout.
add_library(tqv_sample_layout STATIC ${CMAKE_CURRENT_LIST_DIR}/sample_layout.cpp)
target_include_directories(tqv_sample_layout PUBLIC ${CMAKE_CURRENT_LIST_DIR})
