# Recording controller TQV650Control: from the preferences to a configured,
# streaming receiver and files on disk.
add_library(tqv_tqv650_control STATIC
  ${CMAKE_CURRENT_LIST_DIR}/tqv650_control.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tqv650_control_run.cpp)
target_include_directories(tqv_tqv650_control PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(tqv_tqv650_control
  PUBLIC tqv_tqv650_comm
  PRIVATE tqv_iq_writer tqv_adc_clock_plan tqv_preferences tqv_number_text)
