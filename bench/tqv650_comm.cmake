# Re-layout of sample blocks into file layout, beside memcpy of the same bytes.
add_executable(sample_layout_bench ${CMAKE_CURRENT_LIST_DIR}/sample_layout_bench.cpp)
target_link_libraries(sample_layout_bench PRIVATE tqv_sample_layout benchmark::benchmark)
