// Programs that reach the simulated receiver through the real SoapySDR and
// the test build of the module (TQV_SIM_MODULE_DIR names its folder).
#pragma once

#include <cstdlib>
#include <string>

#include "tqv650_sim.h"

namespace simenv {

// SoapySDR loads its modules at the first enumeration: the plug-in path
// names the test module's folder before anything runs.
inline const bool plugin_path_set = [] {
    setenv("SOAPY_SDR_PLUGIN_PATH", TQV_SIM_MODULE_DIR, 1);
    return true;
}();

// A receiver on the simulated bus, serial "123456", paced at `rate` frames
// per second (fast enough for quick answers while it is configured).
inline int add_receiver(unsigned firmware = 0x225, double rate = 2e6, bool prebuilt = false) {
    tqvsim::ReceiverConfig config;
    config.serial = "123456";
    config.version_serial = 123456;
    config.firmware = firmware;
    config.mode = tqvsim::Mode::paced;
    config.rate = rate;
    config.prebuilt = prebuilt;
    return tqvsim::add_receiver(config);
}

}  // namespace simenv
