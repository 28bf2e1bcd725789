# The main window's recording sequence, polling and closing under Xvfb with
# the scripted receiver.
add_executable(main_window_recording_test ${CMAKE_CURRENT_LIST_DIR}/main_window_recording_test.cpp)
target_include_directories(main_window_recording_test PRIVATE ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(main_window_recording_test PRIVATE tqv_main_window tqv_tqv650_comm tqv_gui_harness
  PkgConfig::TQV_X11 PkgConfig::TQV_GTK3)
gtest_discover_tests(main_window_recording_test NO_PRETTY_VALUES PROPERTIES LABELS threaded)

# Whole recordings through the real window: the simulated receiver behind the
# real SoapySDR and the test module (resources/ beside the executable, no
# libSoapySDR link; the test links only the simulator, whose one copy the
# module shares).
add_executable(main_window_e2e_test ${CMAKE_CURRENT_LIST_DIR}/main_window_e2e_test.cpp)
target_include_directories(main_window_e2e_test PRIVATE ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(main_window_e2e_test PRIVATE tqv_main_window tqv_iq_header tqv_gui_harness)
tqv_use_sim_module(main_window_e2e_test)
tqv_binding_runtime(main_window_e2e_test)
gtest_discover_tests(main_window_e2e_test NO_PRETTY_VALUES PROPERTIES LABELS threaded DISCOVERY_TIMEOUT 60)

# The recording sequence without a window, on the scripted receiver; the
# controller's reader thread runs.
add_executable(recording_sequence_test ${CMAKE_CURRENT_LIST_DIR}/recording_sequence_test.cpp)
target_include_directories(recording_sequence_test PRIVATE ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(recording_sequence_test PRIVATE
  tqv_recording_sequence tqv_tqv650_comm tqv_preferences GTest::gtest_main)
gtest_discover_tests(recording_sequence_test PROPERTIES LABELS threaded)
