// Locating and loading SoapySDR from the program's resources folder, and
// pointing SoapySDR at the driver plug-ins beside it.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace soapy_lib {

class DynLoader;

// System name to plug-in sub-folder and to SoapySDR library file name.
extern const std::map<std::string, std::string> MODULE_SUBDIRS;
extern const std::map<std::string, std::string> LIB_NAMES;
// Vendor USB libraries loaded ahead of the plug-ins on Windows, in order.
extern const std::vector<std::string> VENDOR_LIBRARIES;

inline constexpr const char* PLUGIN_PATH_VARIABLE = "SOAPY_SDR_PLUGIN_PATH";

// What the start-up needs of the running system.
struct Platform {
    std::string system;      // "Windows", "Linux", "Darwin", ...
    std::string executable;  // real path of the program's executable
    std::function<std::optional<std::string>(const char* name)> get_env;
    std::function<void(const char* name, const std::string& value)> set_env;
    DynLoader* loader = nullptr;
};

// The running system: its name, executable, environment and loader.
Platform native_platform();
// "Windows" on Windows, else the kernel name uname reports.
std::string native_system_name();
// Absolute path of the running executable, symbolic links resolved.
std::string native_executable_path();

// The binding's values after the start-up; never changed afterwards.
struct LibraryState {
    std::string system;
    bool is_windows = false;
    std::string resource_dir;
    std::string module_dir;
    void* dll_directory = nullptr;  // Windows: cookie of the added directory
    std::string libpath;
    void* soapy = nullptr;  // the loaded SoapySDR library, never unloaded
    std::vector<void*> vendor_handles;
};

// Runs the start-up steps: checks the system, derives the folders, creates
// the plug-in path variable unless it exists, on Windows adds the resources
// folder to the DLL search path, loads SoapySDR by its full path and on
// Windows preloads the vendor libraries. Throws std::runtime_error for an
// unsupported system and the loader's error for a library that won't load.
LibraryState load_library(const Platform& platform);

// Joins path components with the system's separator.
std::string join_path(const std::string& base, const std::string& name);

}  // namespace soapy_lib
