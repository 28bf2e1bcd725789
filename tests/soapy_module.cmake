# Test build of the SoapySDR module: the same sources, linked with the
# simulated receiver instead of libusb, alone in its folder and never
# installed. Tests that load it through the real SoapySDR set
# SOAPY_SDR_PLUGIN_PATH to TQV_SIM_MODULE_DIR (a cache-free variable here and
# a compile definition of the tests) before their first enumerate or make, and
# link tqv650sim to script the receivers (the module shares that one copy).
set(TQV_SIM_MODULE_DIR ${CMAKE_BINARY_DIR}/tests/sim_modules)

# tqv_soapy_module_test(<name> <sources...>): a test executable that loads the
# test module; its tests run with the CTest label `threaded`.
function(tqv_soapy_module_test name)
  add_executable(${name} ${ARGN})
  target_link_libraries(${name} PRIVATE SoapySDR tqv650sim GTest::gtest_main Threads::Threads)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests ${CMAKE_SOURCE_DIR}/driver)
  target_compile_definitions(${name} PRIVATE TQV_SIM_MODULE_DIR="${TQV_SIM_MODULE_DIR}")
  add_dependencies(${name} SoapyTQV650Sim)
  gtest_discover_tests(${name} PROPERTIES LABELS threaded DISCOVERY_TIMEOUT 60)
endfunction()

# The simulator is defined by another fragment: build once every folder has
# been read.
function(tqv_soapy_module_tests)
  if(NOT (TARGET tqv650sim AND TARGET tqv650_core_obj AND TARGET tqv650_pipe_obj))
    return()
  endif()
  # Deferred calls run in the top folder's scope.
  set(TQV_SIM_MODULE_DIR ${CMAKE_BINARY_DIR}/tests/sim_modules)
  tqv_soapy_module(SoapyTQV650Sim ${TQV_SIM_MODULE_DIR} tqv650sim)
  set(dir ${CMAKE_SOURCE_DIR}/tests)
  foreach(part device stream tuning settings)
    if(EXISTS ${dir}/soapy_module_${part}_test.cpp)
      tqv_soapy_module_test(soapy_module_${part}_test ${dir}/soapy_module_${part}_test.cpp)
    endif()
  endforeach()
  # SoapySDRUtil is not built with sanitizers and cannot load a module that is.
  find_program(TQV_SOAPY_SDR_UTIL SoapySDRUtil)
  if(TQV_SOAPY_SDR_UTIL AND TQV_SANITIZE STREQUAL "")
    add_test(NAME soapy_module_util
             COMMAND bash ${dir}/soapy_module_util.sh ${TQV_SIM_MODULE_DIR})
    set_tests_properties(soapy_module_util PROPERTIES LABELS threaded TIMEOUT 120)
  endif()
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL tqv_soapy_module_tests)
