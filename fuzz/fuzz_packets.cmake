# Packet processing of the driver core; the pipe layer is linked only for its
# symbols (nothing here touches USB).
tqv_add_fuzz_target(fuzz_packets tqv650_core_obj tqv650_pipe_obj PkgConfig::LIBUSB)
