# Samples through the test module while the simulated receiver runs free with
# pre-built packets (the module benchmark's source).
tqv_soapy_module_test(soapy_module_prebuilt_test ${CMAKE_CURRENT_LIST_DIR}/soapy_module_prebuilt_test.cpp)
