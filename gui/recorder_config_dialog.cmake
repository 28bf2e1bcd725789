# SDR configuration dialog: the form's conversions and checks (no window)
# and the RecorderConfigDialog window over them.
add_library(tqv_recorder_config_form STATIC ${CMAKE_CURRENT_LIST_DIR}/recorder_config_form.cpp)
target_include_directories(tqv_recorder_config_form PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(tqv_recorder_config_form PUBLIC tqv_preferences PRIVATE tqv_adc_clock_plan tqv_number_text)

add_library(tqv_recorder_config_dialog STATIC ${CMAKE_CURRENT_LIST_DIR}/recorder_config_dialog.cpp)
target_include_directories(tqv_recorder_config_dialog PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(tqv_recorder_config_dialog
  PUBLIC tqv_scroll_wheel tqv_wx
  PRIVATE tqv_recorder_config_form tqv_preferences tqv_number_text)
