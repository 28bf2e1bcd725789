# Tests of the SoapySDR binding (sdr/soapy_lib.cmake).
#
#   soapy_lib_unit_test   start-up against a recording loader, text rules
#   soapy_lib_fake_test   the binding against a stand-in SoapySDR library that
#                         lies as resources/libSoapySDR.so beside the test
#   soapy_lib_real_test   the real SoapySDR copied into resources/, with an
#                         empty plug-in folder; starts soapy_lib_probe
#   soapy_lib_sim_test    the real SoapySDR with the test module (simulated
#                         receivers), when the simulator is part of the build

add_executable(soapy_lib_unit_test
  ${CMAKE_CURRENT_LIST_DIR}/soapy_lib_init_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/soapy_lib_text_test.cpp)
target_link_libraries(soapy_lib_unit_test PRIVATE soapy_lib GTest::gtest_main)
gtest_discover_tests(soapy_lib_unit_test)

# Stand-in SoapySDR: complete, and without SoapySDR_setLogLevel.
set(TQV_FAKE_SOAPY_DIR ${CMAKE_BINARY_DIR}/tests/fake_soapy)
set(TQV_FAKE_SOAPY_PARTIAL_DIR ${CMAKE_BINARY_DIR}/tests/fake_soapy_partial)
foreach(variant fake partial)
  set(target soapy_lib_fake_soapy_${variant})
  add_library(${target} MODULE ${CMAKE_CURRENT_LIST_DIR}/soapy_lib_fake_soapy.cpp)
  target_link_libraries(${target} PRIVATE "-Wl,-Bsymbolic" "-Wl,--no-undefined")
  set_target_properties(${target} PROPERTIES OUTPUT_NAME SoapySDR PREFIX lib SUFFIX .so
    CXX_VISIBILITY_PRESET hidden)
endforeach()
set_target_properties(soapy_lib_fake_soapy_fake PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${TQV_FAKE_SOAPY_DIR}/resources)
set_target_properties(soapy_lib_fake_soapy_partial PROPERTIES
  LIBRARY_OUTPUT_DIRECTORY ${TQV_FAKE_SOAPY_PARTIAL_DIR}/resources)
target_compile_definitions(soapy_lib_fake_soapy_partial PRIVATE FAKE_SOAPY_PARTIAL)

add_executable(soapy_lib_fake_test ${CMAKE_CURRENT_LIST_DIR}/soapy_lib_fake_test.cpp)
target_link_libraries(soapy_lib_fake_test PRIVATE soapy_lib GTest::gmock GTest::gtest_main Threads::Threads)
target_compile_definitions(soapy_lib_fake_test PRIVATE
  TQV_FAKE_SOAPY_DIR="${TQV_FAKE_SOAPY_DIR}" TQV_FAKE_SOAPY_PARTIAL_DIR="${TQV_FAKE_SOAPY_PARTIAL_DIR}")
set_target_properties(soapy_lib_fake_test PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${TQV_FAKE_SOAPY_DIR})
add_dependencies(soapy_lib_fake_test soapy_lib_fake_soapy_fake soapy_lib_fake_soapy_partial)
gtest_discover_tests(soapy_lib_fake_test PROPERTIES LABELS threaded)

add_executable(soapy_lib_probe ${CMAKE_CURRENT_LIST_DIR}/soapy_lib_probe.cpp)
target_link_libraries(soapy_lib_probe PRIVATE soapy_lib)
tqv_binding_runtime(soapy_lib_probe)

add_executable(soapy_lib_real_test ${CMAKE_CURRENT_LIST_DIR}/soapy_lib_real_test.cpp)
target_link_libraries(soapy_lib_real_test PRIVATE soapy_lib GTest::gmock GTest::gtest)
target_compile_definitions(soapy_lib_real_test PRIVATE TQV_PROBE="$<TARGET_FILE:soapy_lib_probe>")
tqv_binding_runtime(soapy_lib_real_test)
add_dependencies(soapy_lib_real_test soapy_lib_probe)
gtest_discover_tests(soapy_lib_real_test)

# Test module folder (tests/soapy_module.cmake).
if(NOT DEFINED TQV_SIM_MODULE_DIR)
  set(TQV_SIM_MODULE_DIR ${CMAKE_BINARY_DIR}/tests/sim_modules)
endif()
set(TQV_SOAPY_LIB_SIM_MODULE_DIR ${TQV_SIM_MODULE_DIR} CACHE INTERNAL "")

# The simulator, the driver core and the module come from other fragments:
# finish once every folder has been read (and their deferred calls have run).
function(tqv_soapy_lib_late_tests)
  set(binaries $<TARGET_FILE:soapy_lib_real_test> $<TARGET_FILE:soapy_lib_probe>
               $<TARGET_FILE:soapy_lib_fake_test> $<TARGET_FILE:soapy_lib_unit_test>)
  if(TARGET tqv650sim AND TARGET tqv650_core_obj AND TARGET tqv650_pipe_obj
     AND EXISTS ${CMAKE_SOURCE_DIR}/tests/soapy_lib_sim_test.cpp)
    set(dir ${CMAKE_SOURCE_DIR}/tests)
    add_executable(soapy_lib_sim_test ${dir}/soapy_lib_sim_test.cpp)
    target_link_libraries(soapy_lib_sim_test PRIVATE soapy_lib tqv650sim GTest::gmock GTest::gtest_main
      Threads::Threads)
    target_include_directories(soapy_lib_sim_test PRIVATE ${dir})
    target_compile_definitions(soapy_lib_sim_test PRIVATE
      TQV_SIM_MODULE_DIR="${TQV_SOAPY_LIB_SIM_MODULE_DIR}")
    tqv_binding_runtime(soapy_lib_sim_test)
    add_dependencies(soapy_lib_sim_test SoapyTQV650Sim)
    gtest_discover_tests(soapy_lib_sim_test PROPERTIES LABELS threaded DISCOVERY_TIMEOUT 60)
    list(APPEND binaries $<TARGET_FILE:soapy_lib_sim_test>)
  endif()
  # Every binary that uses the binding is checked for a NEEDED libSoapySDR.
  get_property(program_targets GLOBAL PROPERTY TQV_BINDING_RUNTIME_TARGETS)
  foreach(t IN LISTS program_targets)
    list(APPEND binaries $<TARGET_FILE:${t}>)
  endforeach()
  foreach(t IN LISTS program_targets)
    if(NOT t STREQUAL "soapy_lib_real_test")
      add_dependencies(soapy_lib_real_test ${t})
    endif()
  endforeach()
  list(REMOVE_DUPLICATES binaries)
  string(REPLACE ";" "|" binaries "${binaries}")
  target_compile_definitions(soapy_lib_real_test PRIVATE TQV_BINDING_BINARIES="${binaries}")
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL
  cmake_language DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL tqv_soapy_lib_late_tests)
