add_executable(adc_clock_plan_test ${CMAKE_CURRENT_LIST_DIR}/adc_clock_plan_test.cpp)
target_link_libraries(adc_clock_plan_test PRIVATE tqv_adc_clock_plan GTest::gtest_main)
gtest_discover_tests(adc_clock_plan_test)

add_executable(iq_header_test ${CMAKE_CURRENT_LIST_DIR}/iq_header_test.cpp)
target_link_libraries(iq_header_test PRIVATE tqv_iq_header GTest::gtest_main)
gtest_discover_tests(iq_header_test)

add_executable(iq_writer_test ${CMAKE_CURRENT_LIST_DIR}/iq_writer_test.cpp)
target_link_libraries(iq_writer_test PRIVATE tqv_iq_writer tqv_preferences tqv_number_text GTest::gtest_main)
gtest_discover_tests(iq_writer_test)
