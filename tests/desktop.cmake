# The program's windows on a desktop: the window manager openbox on screens
# of three sizes (a laptop, an office screen, a netbook), each with a panel,
# and the laptop's without one.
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
# A screen without a panel: the work area is the whole screen. (One test for
# the binary: three variables do not pass through test discovery.) And the
# netbook's screen with no window manager to place the windows.
add_test(NAME desktop_test.openbox_1366x768_no_panel COMMAND desktop_test)
set_tests_properties(desktop_test.openbox_1366x768_no_panel PROPERTIES LABELS threaded
  ENVIRONMENT "TQV_GUI_SCREEN=1366x768;TQV_GUI_WINDOW_MANAGER=openbox;TQV_GUI_PANEL=0")
add_test(NAME desktop_test.bare_1024x600 COMMAND desktop_test
  --gtest_filter=Desktop.StatusStaysInView*:Desktop.OutputWindowCoversTheMainWindowLeast)
set_tests_properties(desktop_test.bare_1024x600 PROPERTIES LABELS threaded ENVIRONMENT "TQV_GUI_SCREEN=1024x600")
