# Receiver communication: TQV650Comm (configuration, reader thread, event
# queue, status), the re-layout of sample blocks into file layout and the
# pool of recycled blocks (pages from the OS services).
add_library(tqv_sample_layout STATIC
  ${CMAKE_CURRENT_LIST_DIR}/sample_layout.cpp
  ${CMAKE_CURRENT_LIST_DIR}/block_pool.cpp)
target_include_directories(tqv_sample_layout PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(tqv_sample_layout PUBLIC tqv_osapi Threads::Threads)

add_library(tqv_tqv650_comm STATIC
  ${CMAKE_CURRENT_LIST_DIR}/tqv650_comm.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tqv650_comm_device.cpp)
target_include_directories(tqv_tqv650_comm PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(tqv_tqv650_comm
  PUBLIC tqv_sample_layout tqv_loss_report soapy_lib Threads::Threads
  PRIVATE tqv_osapi tqv_number_text)
