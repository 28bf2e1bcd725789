# SDR API binding: SoapySDR's C API loaded at run time from resources/ beside
# the executable. Nothing here links libSoapySDR: a second copy of SoapySDR in
# the process would keep its own driver registry.
add_library(soapy_lib STATIC
  ${CMAKE_CURRENT_LIST_DIR}/dynlib.cpp
  ${CMAKE_CURRENT_LIST_DIR}/soapy_api.cpp
  ${CMAKE_CURRENT_LIST_DIR}/soapy_api_check.cpp
  ${CMAKE_CURRENT_LIST_DIR}/soapy_device.cpp
  ${CMAKE_CURRENT_LIST_DIR}/soapy_error.cpp
  ${CMAKE_CURRENT_LIST_DIR}/soapy_init.cpp
  ${CMAKE_CURRENT_LIST_DIR}/soapy_lib.cpp
  ${CMAKE_CURRENT_LIST_DIR}/soapy_text.cpp)
target_include_directories(soapy_lib PUBLIC ${CMAKE_CURRENT_LIST_DIR})
# The loader library as a flag: link items in this project name targets only.
target_link_libraries(soapy_lib PUBLIC tqv_number_text "-l${CMAKE_DL_LIBS}")
# Only the compile-time check of the function table sees SoapySDR's headers.
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/soapy_api_check.cpp PROPERTIES
  INCLUDE_DIRECTORIES "$<TARGET_PROPERTY:SoapySDR,INTERFACE_INCLUDE_DIRECTORIES>")

# resources/ of the build tree, laid out as an installation: the SoapySDR
# runtime library under its platform name and the shipped module, which
# driver/module.cmake places in resources/soapy_modules/linux/.
set(TQV_RESOURCE_DIR ${CMAKE_BINARY_DIR}/resources)
add_custom_command(
  OUTPUT ${TQV_RESOURCE_DIR}/libSoapySDR.so
  COMMAND ${CMAKE_COMMAND} -E make_directory ${TQV_RESOURCE_DIR}/soapy_modules/linux
  COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:SoapySDR> ${TQV_RESOURCE_DIR}/libSoapySDR.so
  DEPENDS $<TARGET_FILE:SoapySDR>
  COMMENT "Copying the SoapySDR runtime library into resources/")
add_custom_target(soapy_runtime DEPENDS ${TQV_RESOURCE_DIR}/libSoapySDR.so)
add_dependencies(soapy_runtime SoapyTQV650)

# tqv_binding_runtime(<target>): an executable that initialises the binding
# lives in the build root, beside resources/, and gets the library copied
# and the shipped module built with it. It is also listed on the target
# tqv_binding_programs, which depends on every such executable and holds
# their files in its property TQV_PROGRAM_FILES (soapy_lib_real_test checks
# that none of them links libSoapySDR).
add_custom_target(tqv_binding_programs)
function(tqv_binding_runtime target)
  set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
  add_dependencies(${target} soapy_runtime)
  add_dependencies(tqv_binding_programs ${target})
  set_property(TARGET tqv_binding_programs APPEND PROPERTY TQV_PROGRAM_FILES "$<TARGET_FILE:${target}>")
endfunction()
