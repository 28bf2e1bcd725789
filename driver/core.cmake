# Driver core: context, acquisition thread, host ring, receiver commands,
# open/close/enumeration, reading and status. Reaches USB only through the
# pipe layer (tqv650_pipe_obj), which the final target links.
add_library(tqv650_core_obj OBJECT
  ${CMAKE_CURRENT_LIST_DIR}/tqv650_core.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tqv650_acquisition.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tqv650_commands.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tqv650_stream.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tqv650_samples.cpp)
target_include_directories(tqv650_core_obj PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(tqv650_core_obj PUBLIC tqv_number_text Threads::Threads)
