# Test build of the SoapySDR module, SoapyTQV650Sim: the module's sources
# (driver/module.cmake, tqv_soapy_module) linked with the simulated receiver
# (tests/sim.cmake) instead of libusb, alone in its folder and never
# installed. It lives here, beside the simulator, because only tests and
# benchmarks use it. Followed by the module's own tests.
tqv_soapy_module(SoapyTQV650Sim ${CMAKE_BINARY_DIR}/tests/sim_modules tqv650sim)

# tqv_use_sim_module(<target>): for a test or benchmark that loads the test
# module through the real SoapySDR. Links the simulator (the one copy the
# module shares), makes the target depend on the module and defines
# TQV_SIM_MODULE_DIR="<folder of the module>" for it; the program sets
# SOAPY_SDR_PLUGIN_PATH to that folder before its first enumerate.
function(tqv_use_sim_module target)
  target_link_libraries(${target} PRIVATE tqv650sim)
  target_compile_definitions(${target} PRIVATE TQV_SIM_MODULE_DIR="$<TARGET_FILE_DIR:SoapyTQV650Sim>")
  add_dependencies(${target} SoapyTQV650Sim)
endfunction()

# tqv_soapy_module_test(<name> <sources...>): a test executable that loads the
# test module; its tests run with the CTest label `threaded`.
function(tqv_soapy_module_test name)
  add_executable(${name} ${ARGN})
  target_link_libraries(${name} PRIVATE SoapySDR GTest::gtest_main Threads::Threads)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  tqv_use_sim_module(${name})
  gtest_discover_tests(${name} NO_PRETTY_VALUES PROPERTIES LABELS threaded DISCOVERY_TIMEOUT 60)
endfunction()

foreach(part device stream tuning settings)
  tqv_soapy_module_test(soapy_module_${part}_test ${CMAKE_CURRENT_LIST_DIR}/soapy_module_${part}_test.cpp)
endforeach()

# Neither build of the module exports a symbol of its own (driver core, pipe
# layer, number texts): another copy in the process must not bind to them.
add_test(NAME soapy_module_exports
         COMMAND ${CMAKE_NM} -D -C --defined-only $<TARGET_FILE:SoapyTQV650Sim> $<TARGET_FILE:SoapyTQV650>)
set_tests_properties(soapy_module_exports PROPERTIES TIMEOUT 60
  FAIL_REGULAR_EXPRESSION "[0-9a-f]+ [A-Za-z] [^\n]*(tqv650|numtext|SoapyTQV650)")

# The shipped module on real libusb, loaded and unloaded by the test itself.
add_executable(soapy_module_shipped_test ${CMAKE_CURRENT_LIST_DIR}/soapy_module_shipped_test.cpp)
target_link_libraries(soapy_module_shipped_test PRIVATE SoapySDR GTest::gtest_main Threads::Threads)
target_compile_definitions(soapy_module_shipped_test PRIVATE
  TQV_SHIPPED_MODULE="$<TARGET_FILE:SoapyTQV650>")
add_dependencies(soapy_module_shipped_test SoapyTQV650)
gtest_discover_tests(soapy_module_shipped_test PROPERTIES LABELS threaded)

# Both modules seen from outside by SoapySDRUtil (soapysdr-tools), which is
# not built with sanitizers and cannot load a module that is: these tests
# belong to the plain build only.
if(TQV_SANITIZE STREQUAL "")
  find_program(TQV_SOAPY_SDR_UTIL SoapySDRUtil REQUIRED)
  add_test(NAME soapy_module_util
           COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/soapy_module_util.sh $<TARGET_FILE_DIR:SoapyTQV650Sim>)
  set_tests_properties(soapy_module_util PROPERTIES LABELS threaded TIMEOUT 120)
  # The shipped module on real libusb: no receiver here, so make says so.
  add_test(NAME soapy_module_shipped_make
           COMMAND ${TQV_SOAPY_SDR_UTIL} --make=driver=tqv650)
  set_tests_properties(soapy_module_shipped_make PROPERTIES TIMEOUT 60
    ENVIRONMENT "SOAPY_SDR_PLUGIN_PATH=$<TARGET_FILE_DIR:SoapyTQV650>"
    PASS_REGULAR_EXPRESSION "Error making device: TQV650: no D3XX devices found \\(library libusb\\)")
  # ... and its enumeration lists nothing.
  add_test(NAME soapy_module_shipped_find
           COMMAND ${TQV_SOAPY_SDR_UTIL} --find=driver=tqv650)
  set_tests_properties(soapy_module_shipped_find PROPERTIES TIMEOUT 60
    ENVIRONMENT "SOAPY_SDR_PLUGIN_PATH=$<TARGET_FILE_DIR:SoapyTQV650>"
    PASS_REGULAR_EXPRESSION "No devices found! driver=tqv650"
    FAIL_REGULAR_EXPRESSION "Found device")
endif()
