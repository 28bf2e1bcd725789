// Start-up of the SoapySDR binding against a recording loader: system names,
// folders, the plug-in path and the Windows loader sequence, on any machine.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "dynlib.h"
#include "soapy_api.h"
#include "soapy_init.h"

namespace {

using soapy_lib::DynLibError;

// Takes the place of the system's loader, so no real library is opened. Most hooks append one text
// line to calls, and the tests compare that list to check both what was asked and in which order.
// The two yes/no queries can_add_dll_directory and is_directory leave no line, so they don't
// appear in the expected lists.
class RecordingLoader : public soapy_lib::DynLoader {
public:
    std::vector<std::string> calls;
    // The first two sets answer existence queries; the last two name the paths and symbols that
    // throw. With all four empty, every load and lookup succeeds while no folder or file exists.
    std::set<std::string> directories, files, failing_loads, missing_symbols;
    bool can_add = true;
    // Counting from 1 keeps a successful load from returning null and gives two loads different
    // handles.
    int next_handle = 1;

    void* load(const std::string& path) override {
        // Recorded before the failure check, so an attempt that throws still appears in calls.
        calls.push_back("load " + path);
        if (failing_loads.count(path)) throw DynLibError(path + ": cannot open shared object file");
        return reinterpret_cast<void*>(static_cast<intptr_t>(next_handle++));
    }
    void* symbol(void*, const char* name) override {
        calls.push_back(std::string("symbol ") + name);
        if (missing_symbols.count(name)) throw DynLibError(std::string("undefined symbol: ") + name);
        // Every name gets the address of the same do-nothing function. The handle is ignored,
        // which lets resolve_api be tested with a null one.
        return reinterpret_cast<void*>(&symbol_target);
    }
    bool can_add_dll_directory() override { return can_add; }
    void* add_dll_directory(const std::string& path) override {
        calls.push_back("add_dll_directory " + path);
        // An arbitrary non-null token; the tests only compare it with null.
        return reinterpret_cast<void*>(0xD11);
    }
    bool is_directory(const std::string& path) override { return directories.count(path) > 0; }
    bool is_regular_file(const std::string& path) override {
        // File checks are recorded because their place between the loads is part of the Windows
        // sequence.
        calls.push_back("is_regular_file " + path);
        return files.count(path) > 0;
    }
    static void symbol_target() {}
};

// GoogleTest builds a new fixture for each test, so loader and env start empty. A test that loops
// over several cases shares them between rounds and has to reset whatever the previous round
// changed.
class SoapyLibLoad : public ::testing::Test {
protected:
    RecordingLoader loader;
    // Replaces the process environment: the hooks below read and write this map, so the real
    // variables stay untouched.
    std::map<std::string, std::string> env;
    const std::string exe_dir = "/opt/tqv650recorder";
    // Built from exe_dir, which must stay declared above it because members are initialised in
    // declaration order.
    const std::string res = exe_dir + "/resources";

    // The hooks capture this and the loader is passed by address, so a Platform must not outlive
    // the fixture. Each call makes a new Platform over the same env and loader, so a variable set
    // by one load_library call is seen by the next.
    soapy_lib::Platform platform(const std::string& system) {
        soapy_lib::Platform p;
        p.system = system;
        p.executable = exe_dir + "/tqv650recorder";
        p.get_env = [this](const char* name) -> std::optional<std::string> {
            auto it = env.find(name);
            // An unset variable is nullopt, while a variable set to "" is an empty string.
            // ExistingPluginPathIsLeftAlone depends on that difference.
            if (it == env.end()) return std::nullopt;
            return it->second;
        };
        p.set_env = [this](const char* name, const std::string& value) { env[name] = value; };
        p.loader = &loader;
        return p;
    }
};

TEST_F(SoapyLibLoad, SupportedSystemsPickTheirLibraryAndPluginFolder) {
    struct Case {
        std::string system, lib, subdir;
        bool windows;
    };
    for (const Case& c :
         {Case{"Linux", "libSoapySDR.so", "linux", false}, Case{"Darwin", "libSoapySDR.dylib", "macos", false},
          Case{"Windows", "SoapySDR.dll", "windows", true}}) {
        SCOPED_TRACE(c.system);
        // A plug-in path that is already set is kept, so without this the Darwin round would still
        // find the Linux folder here.
        env.clear();
        loader.calls.clear();
        const soapy_lib::LibraryState s = soapy_lib::load_library(platform(c.system));
        EXPECT_EQ(s.system, c.system);
        EXPECT_EQ(s.is_windows, c.windows);
        EXPECT_EQ(s.resource_dir, res);
        EXPECT_EQ(s.module_dir, res + "/soapy_modules/" + c.subdir);
        EXPECT_EQ(s.libpath, res + "/" + c.lib);
        // at() throws when the variable is absent, so a path that was never set fails the test as
        // well.
        EXPECT_EQ(env.at("SOAPY_SDR_PLUGIN_PATH"), res + "/soapy_modules/" + c.subdir);
        EXPECT_NE(s.soapy, nullptr);
    }
}

TEST_F(SoapyLibLoad, UnsupportedSystemChangesNothing) {
    // System names are matched exactly, including case: "linux" is refused although "Linux" is
    // supported.
    for (const std::string system : {"linux", "WINDOWS", "darwin", "FreeBSD", ""}) {
        SCOPED_TRACE(system);
        // DynLibError is caught first so that it is reported as the wrong kind of error even if it
        // derives from std::runtime_error.
        try {
            soapy_lib::load_library(platform(system));
            ADD_FAILURE() << "no exception";
        } catch (const DynLibError&) {
            ADD_FAILURE() << "loader error instead of runtime error";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), ("SoapySDR: unsupported platform '" + system + "'").c_str());
        }
        // The refusal has to come before any side effect: no variable set and no loader call made.
        EXPECT_TRUE(env.empty());
        EXPECT_TRUE(loader.calls.empty());
    }
}

TEST_F(SoapyLibLoad, ExistingPluginPathIsLeftAlone) {
    // The empty string counts as set and must not be replaced by the default folder.
    for (const std::string value : {"", "/somewhere/else", "a:b"}) {
        SCOPED_TRACE(value);
        env = {{"SOAPY_SDR_PLUGIN_PATH", value}};
        soapy_lib::load_library(platform("Linux"));
        EXPECT_EQ(env.at("SOAPY_SDR_PLUGIN_PATH"), value);
    }
}

TEST_F(SoapyLibLoad, FailedLoadPropagatesAndKeepsThePluginPath) {
    loader.failing_loads = {res + "/libSoapySDR.so"};
    EXPECT_THROW(soapy_lib::load_library(platform("Linux")), DynLibError);
    // The variable is still there after the exception, so a failed load doesn't undo it.
    EXPECT_EQ(env.at("SOAPY_SDR_PLUGIN_PATH"), res + "/soapy_modules/linux");
}

TEST_F(SoapyLibLoad, WindowsLoaderSequences) {
    const std::string wu = res + "/FTD3XXWU.dll", d3 = res + "/FTD3XX.dll", lib = res + "/SoapySDR.dll";
    // calls is the complete expected transcript, and vendor_handles counts the loads that
    // succeeded, not those attempted.
    struct Case {
        const char* name;
        bool resources_exist, can_add;
        std::set<std::string> files, failing;
        std::vector<std::string> calls;
        size_t vendor_handles;
        bool dll_directory;
    };
    // The expected order is the DLL directory first, then SoapySDR.dll, then FTD3XXWU.dll and
    // FTD3XX.dll, each checked for existence before it is loaded. A missing vendor file skips its
    // load, and one that fails to load doesn't stop the next.
    const std::vector<Case> cases = {
        {"both vendor libraries",
         true,
         true,
         {wu, d3},
         {},
         {"add_dll_directory " + res, "load " + lib, "is_regular_file " + wu, "load " + wu, "is_regular_file " + d3,
          "load " + d3},
         2,
         true},
        {"only FTD3XX.dll",
         true,
         true,
         {d3},
         {},
         {"add_dll_directory " + res, "load " + lib, "is_regular_file " + wu, "is_regular_file " + d3, "load " + d3},
         1,
         true},
        {"vendor library that won't load",
         true,
         true,
         {wu, d3},
         {wu},
         {"add_dll_directory " + res, "load " + lib, "is_regular_file " + wu, "load " + wu, "is_regular_file " + d3,
          "load " + d3},
         1,
         true},
        {"no AddDllDirectory",
         true,
         false,
         {},
         {},
         {"load " + lib, "is_regular_file " + wu, "is_regular_file " + d3},
         0,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Assigning a new recorder clears the transcript and all sets but keeps the object's
        // address, which platform() hands out.
        loader = RecordingLoader();
        env.clear();
        if (c.resources_exist) loader.directories = {res};
        loader.can_add = c.can_add;
        loader.files = c.files;
        loader.failing_loads = c.failing;
        const soapy_lib::LibraryState s = soapy_lib::load_library(platform("Windows"));
        // Whole lists are compared, so an extra, missing or reordered call fails.
        EXPECT_EQ(loader.calls, c.calls);
        // In the third case both vendor files are tried but FTD3XXWU.dll throws, so 2 attempts
        // leave 1 handle.
        EXPECT_EQ(s.vendor_handles.size(), c.vendor_handles);
        EXPECT_EQ(s.dll_directory != nullptr, c.dll_directory);
    }
}

// can_add is still true here, so it is the absent folder that keeps add_dll_directory out of the
// transcript. The failed main load then ends the sequence before any vendor file is checked.
TEST_F(SoapyLibLoad, WindowsWithoutResourcesFolderFailsToLoad) {
    loader.failing_loads = {res + "/SoapySDR.dll"};
    EXPECT_THROW(soapy_lib::load_library(platform("Windows")), DynLibError);
    EXPECT_EQ(loader.calls, std::vector<std::string>{"load " + res + "/SoapySDR.dll"});
}

TEST_F(SoapyLibLoad, LinuxAndMacosTouchNoVendorLibraryOrDllDirectory) {
    for (const std::string system : {"Linux", "Darwin"}) {
        loader = RecordingLoader();
        loader.directories = {res};
        // The folder, both vendor files and AddDllDirectory support are all present, so only the
        // system name can keep them from being used.
        loader.files = {res + "/FTD3XX.dll", res + "/FTD3XXWU.dll"};
        const soapy_lib::LibraryState s = soapy_lib::load_library(platform(system));
        EXPECT_EQ(loader.calls, std::vector<std::string>{"load " + s.libpath});
        EXPECT_EQ(s.dll_directory, nullptr);
        EXPECT_TRUE(s.vendor_handles.empty());
    }
}

TEST_F(SoapyLibLoad, FunctionsAreResolvedInTableOrderAndAMissingOneFails) {
    // The order matters because the transcript is compared entry by entry; a function added to the
    // binding's table needs its name at the same place here.
    const std::vector<std::string> table = {"SoapySDRDevice_lastError",
                                            "SoapySDR_errToStr",
                                            "SoapySDRDevice_enumerateStrArgs",
                                            "SoapySDRKwargsList_clear",
                                            "SoapySDRDevice_makeStrArgs",
                                            "SoapySDRDevice_unmake",
                                            "SoapySDRDevice_getHardwareInfo",
                                            "SoapySDRKwargs_clear",
                                            "SoapySDRDevice_setSampleRate",
                                            "SoapySDRDevice_getSampleRate",
                                            "SoapySDRDevice_getMasterClockRate",
                                            "SoapySDRDevice_setClockSource",
                                            "SoapySDRDevice_setFrequency",
                                            "SoapySDRDevice_setGainElement",
                                            "SoapySDRDevice_setGainMode",
                                            "SoapySDRDevice_setAntenna",
                                            "SoapySDRDevice_writeSetting",
                                            "SoapySDRDevice_readSetting",
                                            "SoapySDRDevice_readSensor",
                                            "SoapySDRDevice_readChannelSensor",
                                            "SoapySDRDevice_setupStream",
                                            "SoapySDRDevice_closeStream",
                                            "SoapySDRDevice_getStreamMTU",
                                            "SoapySDRDevice_activateStream",
                                            "SoapySDRDevice_deactivateStream",
                                            "SoapySDRDevice_readStream",
                                            "SoapySDR_free",
                                            "SoapySDR_registerLogHandler",
                                            "SoapySDR_setLogLevel"};
    soapy_lib::SoapyApi api = soapy_lib::resolve_api(loader, nullptr);
    std::vector<std::string> expected;
    for (const auto& name : table) expected.push_back("symbol " + name);
    EXPECT_EQ(loader.calls, expected);
    // The last name in the table has its pointer filled in, so resolving ran to the end.
    EXPECT_NE(api.SoapySDR_setLogLevel, nullptr);

    // Covers the first entry, two further down and the last one.
    for (const std::string missing : {"SoapySDRDevice_lastError", "SoapySDRDevice_readStream",
                                      "SoapySDR_registerLogHandler", "SoapySDR_setLogLevel"}) {
        SCOPED_TRACE(missing);
        loader.calls.clear();
        loader.missing_symbols = {missing};
        try {
            soapy_lib::resolve_api(loader, nullptr);
            ADD_FAILURE() << "no exception";
        } catch (const DynLibError& e) {
            EXPECT_NE(std::string(e.what()).find(missing), std::string::npos) << e.what();
        }
        // Resolving stops at the first missing name. Without SoapySDRDevice_readStream, for
        // example, the three names after it are not asked for.
        EXPECT_EQ(loader.calls.back(), "symbol " + missing);
    }
}

}  // namespace
