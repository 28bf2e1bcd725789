// The program's binding to SoapySDR's C API. SoapySDR is loaded at run time
// from the "resources" folder beside the program's executable; the program
// never links it. Every operation initialises the binding on first use;
// initialise() lets the program do it explicitly at start.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "soapy_api.h"
#include "soapy_constants.h"
#include "soapy_device.h"
#include "soapy_error.h"

namespace soapy_lib {

struct LibraryState;

// Loads SoapySDR and resolves its functions, once per process. Throws
// std::runtime_error for an unsupported system and DynLibError when the
// library or one of its functions can't be loaded; a later call retries.
void initialise();

// The function table, initialising the binding on first use.
const SoapyApi& api();

// The start-up's results (folders, library path, handles).
const LibraryState& library_state();

// Level number to name without the "SOAPY_SDR_" prefix.
extern const std::map<int, std::string> LOG_LEVEL_NAMES;

using DeviceArgs = std::map<std::string, std::string>;

// The devices SoapySDR finds for a filter of comma-separated key=value pairs
// (empty: every device of every driver), in SoapySDR's order. A failed or
// empty enumeration gives an empty list.
std::vector<DeviceArgs> enumerate_devices(const std::string& filter_args = "");

// Routes SoapySDR's log messages at `level` or more severe to `sink` as
// "SoapySDR <LEVEL>: <message>", replacing an earlier sink. The sink may be
// called on any thread; nothing it throws reaches SoapySDR.
void install_log_handler(std::function<void(const std::string&)> sink, int level = SOAPY_SDR_WARNING);

}  // namespace soapy_lib
