# Simulated TQV650 receiver: a shared library that stands in for libusb-1.0
# (same declarations, from libusb's own header) with a model of the receiver
# behind it. Shared so that a test executable and a test SoapySDR module that
# both link it see one simulator. Test side only, never shipped.
add_library(tqv650sim SHARED ${CMAKE_CURRENT_LIST_DIR}/sim/tqv650_sim.cpp)
target_include_directories(tqv650sim
  PUBLIC ${CMAKE_CURRENT_LIST_DIR}/sim
  PRIVATE $<TARGET_PROPERTY:PkgConfig::LIBUSB,INTERFACE_INCLUDE_DIRECTORIES>)
target_link_libraries(tqv650sim PUBLIC Threads::Threads)
set_target_properties(tqv650sim PROPERTIES OUTPUT_NAME tqv650sim
  LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests/sim)

# The simulator's own tests: packet generator, answers, decoded commands, modes.
add_executable(sim_test ${CMAKE_CURRENT_LIST_DIR}/sim_test.cpp)
target_include_directories(sim_test PRIVATE
  $<TARGET_PROPERTY:PkgConfig::LIBUSB,INTERFACE_INCLUDE_DIRECTORIES>)
target_link_libraries(sim_test PRIVATE tqv650_pipe_obj tqv650sim GTest::gtest_main)
gtest_discover_tests(sim_test NO_PRETTY_VALUES PROPERTIES LABELS threaded TIMEOUT 60)

# Receivers described by the environment variable, as SoapySDRUtil would see them.
add_executable(sim_env_test ${CMAKE_CURRENT_LIST_DIR}/sim_env_test.cpp)
target_link_libraries(sim_env_test PRIVATE tqv650_pipe_obj tqv650sim GTest::gtest_main)
add_test(NAME sim_env_test COMMAND sim_env_test)
set_tests_properties(sim_env_test PROPERTIES LABELS threaded TIMEOUT 60
  ENVIRONMENT "TQV650_SIM=serial=777,firmware=1000,mode=free,temperature=60,unplug_after=0.2\\;serial=888,no_access=1,product=Other")
