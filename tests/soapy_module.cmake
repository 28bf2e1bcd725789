# Test build of the SoapySDR module: the same sources, linked with the
# simulated receiver instead of libusb, alone in TQV_SIM_MODULE_DIR and never
# installed. Tests that load it use tqv_use_sim_module (driver/module.cmake).

# tqv_soapy_module_test(<name> <sources...>): a test executable that loads the
# test module; its tests run with the CTest label `threaded`.
function(tqv_soapy_module_test name)
  add_executable(${name} ${ARGN})
  target_link_libraries(${name} PRIVATE SoapySDR GTest::gtest_main Threads::Threads)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  tqv_use_sim_module(${name})
  gtest_discover_tests(${name} PROPERTIES LABELS threaded DISCOVERY_TIMEOUT 60)
endfunction()

# The simulator is defined by another fragment: build once every folder has
# been read.
function(tqv_soapy_module_tests)
  if(NOT (TARGET tqv650sim AND TARGET tqv650_core_obj AND TARGET tqv650_pipe_obj))
    return()
  endif()
  tqv_soapy_module(SoapyTQV650Sim ${TQV_SIM_MODULE_DIR} tqv650sim)
  set(dir ${CMAKE_SOURCE_DIR}/tests)
  foreach(part device stream tuning settings)
    if(EXISTS ${dir}/soapy_module_${part}_test.cpp)
      tqv_soapy_module_test(soapy_module_${part}_test ${dir}/soapy_module_${part}_test.cpp)
    endif()
  endforeach()
  # Neither build of the module exports a symbol of its own (driver core, pipe
  # layer, number texts): another copy in the process must not bind to them.
  set(modules $<TARGET_FILE:SoapyTQV650Sim>)
  if(TARGET SoapyTQV650)
    list(APPEND modules $<TARGET_FILE:SoapyTQV650>)
  endif()
  add_test(NAME soapy_module_exports
           COMMAND ${CMAKE_NM} -D -C --defined-only ${modules})
  set_tests_properties(soapy_module_exports PROPERTIES TIMEOUT 60
    FAIL_REGULAR_EXPRESSION "[0-9a-f]+ [A-Za-z] [^\n]*(tqv650|numtext|SoapyTQV650)")
  # The shipped module on real libusb, loaded and unloaded by the test itself.
  if(TARGET SoapyTQV650)
    add_executable(soapy_module_shipped_test ${dir}/soapy_module_shipped_test.cpp)
    target_link_libraries(soapy_module_shipped_test PRIVATE SoapySDR GTest::gtest_main Threads::Threads)
    target_compile_definitions(soapy_module_shipped_test PRIVATE
      TQV_SHIPPED_MODULE="$<TARGET_FILE:SoapyTQV650>")
    add_dependencies(soapy_module_shipped_test SoapyTQV650)
    gtest_discover_tests(soapy_module_shipped_test PROPERTIES LABELS threaded)
  endif()
  # SoapySDRUtil is not built with sanitizers and cannot load a module that is.
  find_program(TQV_SOAPY_SDR_UTIL SoapySDRUtil)
  if(TQV_SOAPY_SDR_UTIL AND TQV_SANITIZE STREQUAL "")
    add_test(NAME soapy_module_util
             COMMAND bash ${dir}/soapy_module_util.sh ${TQV_SIM_MODULE_DIR})
    set_tests_properties(soapy_module_util PROPERTIES LABELS threaded TIMEOUT 120)
    # The shipped module on real libusb: no receiver here, so make says so.
    if(TARGET SoapyTQV650)
      add_test(NAME soapy_module_shipped_make
               COMMAND ${TQV_SOAPY_SDR_UTIL} --make=driver=tqv650)
      set_tests_properties(soapy_module_shipped_make PROPERTIES TIMEOUT 60
        ENVIRONMENT "SOAPY_SDR_PLUGIN_PATH=${CMAKE_BINARY_DIR}/resources/soapy_modules/linux"
        PASS_REGULAR_EXPRESSION "Error making device: TQV650: no D3XX devices found \\(library libusb\\)")
      # ... and its enumeration lists nothing.
      add_test(NAME soapy_module_shipped_find
               COMMAND ${TQV_SOAPY_SDR_UTIL} --find=driver=tqv650)
      set_tests_properties(soapy_module_shipped_find PROPERTIES TIMEOUT 60
        ENVIRONMENT "SOAPY_SDR_PLUGIN_PATH=${CMAKE_BINARY_DIR}/resources/soapy_modules/linux"
        PASS_REGULAR_EXPRESSION "No devices found! driver=tqv650"
        FAIL_REGULAR_EXPRESSION "Found device")
    endif()
  endif()
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL tqv_soapy_module_tests)
