# Recording controller tests. They run the controller against the simulated
# receiver through the binding, the real SoapySDR and the test build of the
# driver module (resources/ beside the executable, no libSoapySDR link; the
# test links only the simulator, whose one copy the module shares).
#
#   tqv650_control_setup_test  prepare, connect, start-up: calls, values, logs
#   tqv650_control_run_test    data, GPS hold, writer failures, status, shut-down
#   tqv650_control_e2e_test    whole recordings checked sample by sample
foreach(part setup run e2e)
  set(name tqv650_control_${part}_test)
  add_executable(${name} ${CMAKE_CURRENT_LIST_DIR}/${name}.cpp)
  target_link_libraries(${name} PRIVATE
    tqv_tqv650_control tqv_tqv650_comm tqv_preferences tqv_iq_header tqv_number_text GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${CMAKE_CURRENT_LIST_DIR})
  tqv_use_sim_module(${name})
  tqv_binding_runtime(${name})
  gtest_discover_tests(${name} NO_PRETTY_VALUES PROPERTIES LABELS threaded DISCOVERY_TIMEOUT 60)
endforeach()
