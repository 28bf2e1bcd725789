# The whole recording chain: simulated receiver → SoapySDR → reader thread →
# queue → TQV650Control → IqWriter on tmpfs. Needs the simulator and the test
# module of the tests folder.
add_executable(recording_chain_bench ${CMAKE_CURRENT_LIST_DIR}/recording_chain_bench.cpp)
target_link_libraries(recording_chain_bench PRIVATE
  tqv_tqv650_control tqv_preferences tqv_number_text benchmark::benchmark)
tqv_use_sim_module(recording_chain_bench)
tqv_binding_runtime(recording_chain_bench)
