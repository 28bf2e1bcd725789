# Write rate of the I/Q file writer beside a plain sequential write.
add_executable(iq_writer_bench ${CMAKE_CURRENT_LIST_DIR}/iq_writer_bench.cpp)
target_link_libraries(iq_writer_bench PRIVATE tqv_iq_writer tqv_preferences benchmark::benchmark)
