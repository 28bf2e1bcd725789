/*
 * Finds the resources folder beside the running executable and loads SoapySDR from it.
 * native_platform gathers the system name, executable path, environment access and loader into a
 * Platform, and load_library reaches the system through that alone, so a caller can pass a
 * substitute. The plug-in path and the DLL directory are set before any library is loaded.
 */
#include "soapy_init.h"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "dynlib.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/utsname.h>
#endif
#ifdef __APPLE__
#include <mach-o/dyld.h>
#endif

namespace soapy_lib {

// The keys must match what native_system_name returns; "Darwin" is the name uname gives on macOS.
const std::map<std::string, std::string> MODULE_SUBDIRS = {
    {"Windows", "windows"}, {"Linux", "linux"}, {"Darwin", "macos"}};
const std::map<std::string, std::string> LIB_NAMES = {
    {"Windows", "SoapySDR.dll"}, {"Linux", "libSoapySDR.so"}, {"Darwin", "libSoapySDR.dylib"}};
const std::vector<std::string> VENDOR_LIBRARIES = {"FTD3XXWU.dll", "FTD3XX.dll"};

namespace {
#ifdef _WIN32
constexpr char SEPARATOR = '\\';
#else
constexpr char SEPARATOR = '/';
#endif

// Drops the last component: "/opt/app/run" gives "/opt/app", "/run" gives "/" and a bare "run"
// gives ".". Windows paths may hold either slash, so both count there.
std::string parent_folder(const std::string& path) {
    const auto cut = path.find_last_of(SEPARATOR == '/' ? "/" : "\\/");
    if (cut == std::string::npos) return ".";
    if (cut == 0) return path.substr(0, 1);
    return path.substr(0, cut);
}
}  // namespace

std::string join_path(const std::string& base, const std::string& name) {
    // An empty base gets no separator, which would turn a relative name into a path from the root.
    if (base.empty() || base.back() == SEPARATOR) return base + name;
    return base + SEPARATOR + name;
}

std::string native_system_name() {
#ifdef _WIN32
    return "Windows";
#else
    struct utsname names {};
    // The empty name is in neither map, so load_library refuses it as unsupported.
    if (uname(&names) != 0) return "";
    return names.sysname;
#endif
}

std::string native_executable_path() {
    std::error_code ec;
#if defined(_WIN32)
    std::wstring buffer(32768, L'\0');
    const DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    // The call returns the number of characters written; without the cut the path would carry the
    // buffer's trailing NULs.
    buffer.resize(n);
    const auto real = std::filesystem::canonical(std::filesystem::path(buffer), ec);
    // Goes through UTF-8, so characters outside the ANSI code page survive. A path that can't be
    // resolved is kept as reported.
    const std::u8string text = (ec ? std::filesystem::path(buffer) : real).u8string();
    return std::string(text.begin(), text.end());
#elif defined(__APPLE__)
    uint32_t size = 0;
    // With no room given, this call only stores the size needed.
    _NSGetExecutablePath(nullptr, &size);
    std::string buffer(size, '\0');
    if (_NSGetExecutablePath(buffer.data(), &size) != 0) return "";
    buffer.resize(buffer.find('\0') == std::string::npos ? buffer.size() : buffer.find('\0'));
    const auto real = std::filesystem::canonical(buffer, ec);
    return ec ? buffer : real.string();
#else
    // The kernel's link already names the real file, links resolved.
    const auto real = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) throw std::system_error(ec, "cannot find the program's executable");
    return real.string();
#endif
}

Platform native_platform() {
    Platform platform;
    platform.system = native_system_name();
    platform.executable = native_executable_path();
    platform.get_env = [](const char* name) -> std::optional<std::string> {
        const char* value = std::getenv(name);
        // Unset and empty stay distinct, because load_library treats an empty variable as set.
        if (value == nullptr) return std::nullopt;
        return std::string(value);
    };
    platform.set_env = [](const char* name, const std::string& value) {
#ifdef _WIN32
        _putenv_s(name, value.c_str());
#else
        // The 0 keeps an existing value. _putenv_s above replaces it, so on Windows only the check
        // in load_library protects the user's setting.
        setenv(name, value.c_str(), 0);
#endif
    };
    platform.loader = &native_loader();
    return platform;
}

LibraryState load_library(const Platform& platform) {
    LibraryState state;
    DynLoader& loader = *platform.loader;

    // System name and platform check; nothing is changed before it.
    state.system = platform.system;
    state.is_windows = state.system == "Windows";
    const auto subdir = MODULE_SUBDIRS.find(state.system);
    const auto lib_name = LIB_NAMES.find(state.system);
    // A newly supported system needs an entry in both maps.
    if (subdir == MODULE_SUBDIRS.end() || lib_name == LIB_NAMES.end())
        throw std::runtime_error("SoapySDR: unsupported platform '" + state.system + "'");

    // Folders beside the real executable.
    state.resource_dir = join_path(parent_folder(platform.executable), "resources");
    // For "/opt/app/run" on Linux this is "/opt/app/resources/soapy_modules/linux".
    state.module_dir = join_path(join_path(state.resource_dir, "soapy_modules"), subdir->second);

    // Plug-in path; an existing variable keeps its value, even an empty one.
    if (!platform.get_env(PLUGIN_PATH_VARIABLE)) platform.set_env(PLUGIN_PATH_VARIABLE, state.module_dir);

    // DLL search directory, so that plug-ins find their vendor libraries.
    if (state.is_windows && loader.can_add_dll_directory() && loader.is_directory(state.resource_dir))
        state.dll_directory = loader.add_dll_directory(state.resource_dir);

    state.libpath = join_path(state.resource_dir, lib_name->second);
    state.soapy = loader.load(state.libpath);

    if (state.is_windows) {
        for (const std::string& name : VENDOR_LIBRARIES) {
            const std::string path = join_path(state.resource_dir, name);
            // Either file may be absent; vendor_handles holds only those that loaded, in list
            // order.
            if (!loader.is_regular_file(path)) continue;
            try {
                state.vendor_handles.push_back(loader.load(path));
            } catch (const DynLibError&) {
                // A vendor library that won't load is left out silently.
            }
        }
    }
    return state;
}

}  // namespace soapy_lib
