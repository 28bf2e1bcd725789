# Tests of the SoapySDR binding (sdr/soapy_lib.cmake).
#
#   soapy_lib_unit_test   start-up against a recording loader, text rules
#   soapy_lib_fake_test   the binding against a stand-in SoapySDR library that
#                         lies as resources/libSoapySDR.so beside the test
#   soapy_lib_real_test   the real SoapySDR copied into resources/, with an
#                         empty plug-in folder; starts soapy_lib_probe
#   soapy_lib_sim_test    the real SoapySDR with the test module (simulated
#                         receivers)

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

add_executable(soapy_lib_sim_test ${CMAKE_CURRENT_LIST_DIR}/soapy_lib_sim_test.cpp)
target_link_libraries(soapy_lib_sim_test PRIVATE soapy_lib GTest::gmock GTest::gtest_main Threads::Threads)
target_include_directories(soapy_lib_sim_test PRIVATE ${CMAKE_CURRENT_LIST_DIR})
tqv_use_sim_module(soapy_lib_sim_test)
tqv_binding_runtime(soapy_lib_sim_test)
gtest_discover_tests(soapy_lib_sim_test NO_PRETTY_VALUES PROPERTIES LABELS threaded DISCOVERY_TIMEOUT 60)

# The real test also checks that no binary using the binding has a NEEDED
# libSoapySDR: the tests above, itself, and every executable made with
# tqv_binding_runtime in any folder (tqv_binding_programs, sdr/soapy_lib.cmake,
# read when the build files are generated). It sits beside resources/ like
# those, but is not one of them: it depends on them all.
add_executable(soapy_lib_real_test ${CMAKE_CURRENT_LIST_DIR}/soapy_lib_real_test.cpp)
target_link_libraries(soapy_lib_real_test PRIVATE soapy_lib GTest::gmock GTest::gtest)
set_target_properties(soapy_lib_real_test PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
add_dependencies(soapy_lib_real_test soapy_runtime soapy_lib_probe tqv_binding_programs)
string(CONCAT binaries "$<TARGET_FILE:soapy_lib_real_test>|$<TARGET_FILE:soapy_lib_fake_test>|"
  "$<TARGET_FILE:soapy_lib_unit_test>|"
  "$<JOIN:$<TARGET_GENEX_EVAL:tqv_binding_programs,$<TARGET_PROPERTY:tqv_binding_programs,TQV_PROGRAM_FILES>>,|>")
target_compile_definitions(soapy_lib_real_test PRIVATE
  TQV_PROBE="$<TARGET_FILE:soapy_lib_probe>" TQV_BINDING_BINARIES="${binaries}")
gtest_discover_tests(soapy_lib_real_test)

