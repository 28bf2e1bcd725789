# The program's windows on a desktop: the window manager openbox on screens
# of three sizes (a laptop, an office screen, a netbook), each with a panel.
# The windows in the test process, with the simulated receiver behind the
# real SoapySDR for a recording, and the real program as a child (app_test's
# runs with a window).
set(TQV_DESKTOP_SCREENS 1366x768 1280x1024 1024x600)

add_executable(desktop_test ${CMAKE_CURRENT_LIST_DIR}/desktop_test.cpp)
target_include_directories(desktop_test PRIVATE ${CMAKE_CURRENT_LIST_DIR})
# GTK: where the focus is; XTest: the mouse wheel.
target_link_libraries(desktop_test PRIVATE tqv_main_window tqv_gui_harness PkgConfig::TQV_GTK3 PkgConfig::TQV_XTST)
tqv_use_sim_module(desktop_test)
tqv_binding_runtime(desktop_test)

# (The two variables go in two properties: a list in one property would be
# split on its way through test discovery.)
foreach(screen ${TQV_DESKTOP_SCREENS})
  set(desktop_properties LABELS threaded ENVIRONMENT "TQV_GUI_SCREEN=${screen}"
    ENVIRONMENT_MODIFICATION "TQV_GUI_WINDOW_MANAGER=set:openbox")
  gtest_discover_tests(desktop_test TEST_SUFFIX .openbox_${screen} DISCOVERY_TIMEOUT 60
    PROPERTIES ${desktop_properties})
  gtest_discover_tests(app_test TEST_SUFFIX .openbox_${screen} TEST_FILTER "Program.*Window*"
    PROPERTIES ${desktop_properties})
endforeach()
