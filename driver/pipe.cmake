# USB pipe layer: compiled against libusb's header only; the shipped module
# links the real libusb, the tests link the simulated receiver instead.
add_library(tqv650_pipe_obj OBJECT ${CMAKE_CURRENT_LIST_DIR}/tqv650_d3xx.cpp)
target_include_directories(tqv650_pipe_obj
  PUBLIC ${CMAKE_CURRENT_LIST_DIR}
  PRIVATE $<TARGET_PROPERTY:PkgConfig::LIBUSB,INTERFACE_INCLUDE_DIRECTORIES>)
target_link_libraries(tqv650_pipe_obj PUBLIC Threads::Threads)
# Linked into the SoapySDR module: keep its symbols inside the module.
set_target_properties(tqv650_pipe_obj PROPERTIES
  C_VISIBILITY_PRESET hidden CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
