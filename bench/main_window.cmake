# The main window recording from the simulated receiver under Xvfb: rate
# written, packets lost, longest event-loop gap, peak memory. Needs the
# window harness and the simulator of the tests folder.
add_executable(main_window_bench ${CMAKE_CURRENT_LIST_DIR}/main_window_bench.cpp)
target_include_directories(main_window_bench PRIVATE ${CMAKE_SOURCE_DIR}/tests)
target_link_libraries(main_window_bench PRIVATE tqv_main_window tqv_gui_harness)
tqv_use_sim_module(main_window_bench)
tqv_binding_runtime(main_window_bench)
