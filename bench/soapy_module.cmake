# The whole module path through the real SoapySDR: simulated receiver running
# free (pre-built packets) -> acquisition -> ring -> readStream, per format and
# channel count, beside memcpy of the same bytes. Needs the test module.
add_executable(soapy_module_bench ${CMAKE_CURRENT_LIST_DIR}/soapy_module_bench.cpp)
target_link_libraries(soapy_module_bench PRIVATE SoapySDR benchmark::benchmark)
target_include_directories(soapy_module_bench PRIVATE ${CMAKE_SOURCE_DIR}/tests)
tqv_use_sim_module(soapy_module_bench)
