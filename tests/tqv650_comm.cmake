# Receiver communication tests.
add_executable(tqv650_comm_layout_test ${CMAKE_CURRENT_LIST_DIR}/tqv650_comm_layout_test.cpp)
target_link_libraries(tqv650_comm_layout_test PRIVATE tqv_sample_layout GTest::gtest_main)
gtest_discover_tests(tqv650_comm_layout_test)

add_executable(block_pool_test ${CMAKE_CURRENT_LIST_DIR}/block_pool_test.cpp)
target_link_libraries(block_pool_test PRIVATE tqv_sample_layout GTest::gtest_main)
# Pools are dropped on a thread of their own: threaded.
gtest_discover_tests(block_pool_test PROPERTIES LABELS threaded)

# Against a scripted receiver (no SoapySDR loaded).
add_executable(tqv650_comm_fake_test ${CMAKE_CURRENT_LIST_DIR}/tqv650_comm_fake_test.cpp)
target_link_libraries(tqv650_comm_fake_test PRIVATE tqv_tqv650_comm tqv_number_text GTest::gtest_main)
gtest_discover_tests(tqv650_comm_fake_test PROPERTIES LABELS threaded)

# Against the simulated receiver, through the binding, the real SoapySDR and
# the test build of the driver module. The binding loads SoapySDR from
# resources/ beside the executable; the test links only the simulator, whose
# one copy the module shares.
add_executable(tqv650_comm_sim_test ${CMAKE_CURRENT_LIST_DIR}/tqv650_comm_sim_test.cpp)
target_link_libraries(tqv650_comm_sim_test PRIVATE tqv_tqv650_comm GTest::gtest_main)
tqv_use_sim_module(tqv650_comm_sim_test)
tqv_binding_runtime(tqv650_comm_sim_test)
gtest_discover_tests(tqv650_comm_sim_test NO_PRETTY_VALUES PROPERTIES LABELS threaded DISCOVERY_TIMEOUT 60)
