# Samples through the test module while the simulated receiver runs free with
# pre-built packets (the module benchmark's source). Made once every folder
# has been read, after the test module (tests/soapy_module.cmake).
function(tqv_soapy_module_prebuilt_test)
  if(COMMAND tqv_soapy_module_test AND TARGET SoapyTQV650Sim)
    tqv_soapy_module_test(soapy_module_prebuilt_test
                          ${CMAKE_SOURCE_DIR}/tests/soapy_module_prebuilt_test.cpp)
  endif()
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL tqv_soapy_module_prebuilt_test)
