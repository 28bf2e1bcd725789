# ADC clock plan (plain functions of the recording controller's module).
add_library(tqv_adc_clock_plan STATIC ${CMAKE_CURRENT_LIST_DIR}/adc_clock_plan.cpp)
target_include_directories(tqv_adc_clock_plan PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(tqv_adc_clock_plan PRIVATE tqv_number_text)

# I/Q file headers and the I/Q file writer.
add_library(tqv_iq_header STATIC ${CMAKE_CURRENT_LIST_DIR}/iq_header.cpp)
target_include_directories(tqv_iq_header PUBLIC ${CMAKE_CURRENT_LIST_DIR})

add_library(tqv_iq_writer STATIC ${CMAKE_CURRENT_LIST_DIR}/iq_writer.cpp)
target_include_directories(tqv_iq_writer PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(tqv_iq_writer PUBLIC tqv_iq_header PRIVATE tqv_preferences tqv_number_text)
