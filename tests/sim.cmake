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
