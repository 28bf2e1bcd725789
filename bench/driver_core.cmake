# Read path of the driver core (packets into the ring, converted frames out),
# per output format, beside memcpy of the same payload bytes.
add_executable(driver_core_bench ${CMAKE_CURRENT_LIST_DIR}/driver_core_bench.cpp)
target_link_libraries(driver_core_bench PRIVATE tqv650_core_obj tqv650_pipe_obj tqv650sim benchmark::benchmark)
