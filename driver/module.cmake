# SoapySDR device module libSoapyTQV650 (driver key "tqv650").
#
# The device class is compiled once and linked twice: into the shipped module
# (real libusb), made here and placed in resources/soapy_modules/linux/ of the
# build tree, and into the test module SoapyTQV650Sim, made in
# tests/soapy_module.cmake beside the simulated receiver it links instead.
# Like SoapySDR's own SOAPY_SDR_MODULE_UTIL, but without its install rule into
# SoapySDR's system module folder: a system copy would shadow the project's own.

file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/soapy_tqv650_version.cpp.in
  "#include <SoapySDR/Modules.hpp>\n"
  "static const SoapySDR::ModuleVersion registerSoapyTQV650Version(\"${PROJECT_VERSION}\");\n")
configure_file(${CMAKE_CURRENT_BINARY_DIR}/soapy_tqv650_version.cpp.in
               ${CMAKE_CURRENT_BINARY_DIR}/soapy_tqv650_version.cpp COPYONLY)

add_library(soapy_tqv650_obj OBJECT
  ${CMAKE_CURRENT_LIST_DIR}/soapy_tqv650_device.cpp
  ${CMAKE_CURRENT_LIST_DIR}/soapy_tqv650_stream.cpp
  ${CMAKE_CURRENT_LIST_DIR}/soapy_tqv650_tuning.cpp
  ${CMAKE_CURRENT_LIST_DIR}/soapy_tqv650_settings.cpp
  ${CMAKE_CURRENT_LIST_DIR}/soapy_tqv650_convert.cpp
  ${CMAKE_CURRENT_BINARY_DIR}/soapy_tqv650_version.cpp)
target_include_directories(soapy_tqv650_obj PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(soapy_tqv650_obj PUBLIC SoapySDR tqv_number_text tqv_loss_report)
set_target_properties(soapy_tqv650_obj PROPERTIES
  C_VISIBILITY_PRESET hidden CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)

# The module exports no symbol at all: SoapySDR reaches the driver through the
# registry objects built when the module is loaded. The driver core, the pipe
# layer and the number texts are linked in without hidden visibility of their
# own, and must neither be interposed by nor interpose another copy in the
# process.
set(TQV_SOAPY_MODULE_EXPORTS ${CMAKE_CURRENT_BINARY_DIR}/soapy_tqv650_exports.map CACHE INTERNAL
    "Linker version script of the SoapySDR module")
# Written only when its text changes: a newer map relinks both modules, and
# the configure step runs on every start of scripts/run.sh.
file(CONFIGURE OUTPUT ${TQV_SOAPY_MODULE_EXPORTS} CONTENT "{\n  local: *;\n};\n")

# tqv_soapy_module(<target> <output folder> <libraries...>)
function(tqv_soapy_module target folder)
  add_library(${target} MODULE)
  target_link_libraries(${target} PRIVATE
    soapy_tqv650_obj tqv650_core_obj tqv650_pipe_obj tqv_number_text SoapySDR Threads::Threads
    ${ARGN} "-Wl,--no-undefined" "-Wl,--version-script=${TQV_SOAPY_MODULE_EXPORTS}")
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${TQV_SOAPY_MODULE_EXPORTS})
  set_target_properties(${target} PROPERTIES
    OUTPUT_NAME SoapyTQV650
    LIBRARY_OUTPUT_DIRECTORY ${folder}
    C_VISIBILITY_PRESET hidden CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
endfunction()

# The shipped module.
tqv_soapy_module(SoapyTQV650 ${CMAKE_BINARY_DIR}/resources/soapy_modules/linux PkgConfig::LIBUSB)
