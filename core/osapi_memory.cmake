# Whole pages from the system and the machine's memory size (OS services).
target_sources(tqv_osapi PRIVATE ${CMAKE_CURRENT_LIST_DIR}/osapi_memory.cpp)
