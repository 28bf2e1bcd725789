# The whole recording chain: simulated receiver → SoapySDR → reader thread →
# queue → TQV650Control → IqWriter on tmpfs. Needs the simulator and the test
# module of the tests folder (built only with the tests).
find_package(benchmark REQUIRED)
if(TARGET tqv650sim AND COMMAND tqv_binding_runtime)
  add_executable(recording_chain_bench ${CMAKE_CURRENT_LIST_DIR}/recording_chain_bench.cpp)
  target_link_libraries(recording_chain_bench PRIVATE
    tqv_tqv650_control tqv_preferences tqv_number_text tqv650sim benchmark::benchmark)
  target_compile_definitions(recording_chain_bench PRIVATE
    TQV_SIM_MODULE_DIR="${CMAKE_BINARY_DIR}/tests/sim_modules")
  tqv_binding_runtime(recording_chain_bench)
  # The test module is made once every folder has been read.
  function(recording_chain_bench_module)
    if(TARGET SoapyTQV650Sim)
      add_dependencies(recording_chain_bench SoapyTQV650Sim)
    endif()
  endfunction()
  cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL recording_chain_bench_module)
endif()
