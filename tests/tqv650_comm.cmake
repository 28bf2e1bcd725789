# Receiver communication tests.
add_executable(tqv650_comm_layout_test ${CMAKE_CURRENT_LIST_DIR}/tqv650_comm_layout_test.cpp)
target_link_libraries(tqv650_comm_layout_test PRIVATE tqv_sample_layout GTest::gtest_main)
gtest_discover_tests(tqv650_comm_layout_test)

add_executable(block_pool_test ${CMAKE_CURRENT_LIST_DIR}/block_pool_test.cpp)
target_link_libraries(block_pool_test PRIVATE tqv_sample_layout GTest::gtest_main)
gtest_discover_tests(block_pool_test)

# Against a scripted receiver (no SoapySDR loaded).
add_executable(tqv650_comm_fake_test ${CMAKE_CURRENT_LIST_DIR}/tqv650_comm_fake_test.cpp)
target_link_libraries(tqv650_comm_fake_test PRIVATE tqv_tqv650_comm tqv_number_text GTest::gtest_main)
gtest_discover_tests(tqv650_comm_fake_test PROPERTIES LABELS threaded)

# Against the simulated receiver, through the binding, the real SoapySDR and
# the test build of the driver module. The binding loads SoapySDR from
# resources/ beside the executable; the test links only the simulator, whose
# one copy the module shares.
function(tqv650_comm_sim_test)
  if(NOT (TARGET SoapyTQV650Sim AND TARGET tqv650sim AND COMMAND tqv_binding_runtime))
    return()
  endif()
  set(dir ${CMAKE_SOURCE_DIR}/tests)
  add_executable(tqv650_comm_sim_test ${dir}/tqv650_comm_sim_test.cpp)
  target_link_libraries(tqv650_comm_sim_test PRIVATE tqv_tqv650_comm tqv650sim GTest::gtest_main)
  target_compile_definitions(tqv650_comm_sim_test PRIVATE TQV_SIM_MODULE_DIR="$<TARGET_FILE_DIR:SoapyTQV650Sim>")
  add_dependencies(tqv650_comm_sim_test SoapyTQV650Sim)
  tqv_binding_runtime(tqv650_comm_sim_test)
  gtest_discover_tests(tqv650_comm_sim_test PROPERTIES LABELS threaded DISCOVERY_TIMEOUT 60)
endfunction()
if(EXISTS ${CMAKE_CURRENT_LIST_DIR}/tqv650_comm_sim_test.cpp)
  cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL tqv650_comm_sim_test)
endif()
