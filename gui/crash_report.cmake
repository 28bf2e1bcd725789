# The crash report: the text of an exception that escaped, with where it was
# thrown (the program's throw hook records that).
add_library(tqv_crash_report STATIC ${CMAKE_CURRENT_LIST_DIR}/crash_report.cpp)
target_include_directories(tqv_crash_report PUBLIC ${CMAKE_CURRENT_LIST_DIR})
