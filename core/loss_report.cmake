# Merging of loss reports (header only): used by the driver module and by the
# receiver communication.
add_library(tqv_loss_report INTERFACE)
target_include_directories(tqv_loss_report INTERFACE ${CMAKE_CURRENT_LIST_DIR})
