// The SoapySDR binding with the real SoapySDR, copied into resources/ beside
// this executable, and an empty plug-in folder: start-up, enumeration, error
// texts, the log handler, and that no binary using the binding links SoapySDR.
#include <dlfcn.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "soapy_init.h"
#include "soapy_lib.h"
#include "soapy_lib_elf.h"

// POSIX leaves the declaration of environ to the program; run_probe copies the child's environment
// from it.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace soapy_lib;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

// main fills both values before any test runs.
fs::path temp_root;       // this run's own temporary folder
std::string plugin_path;  // empty plug-in folder inside it

// The kernel's link gives the real file behind the running process, so the expected paths depend
// neither on argv[0] nor on the working directory.
fs::path exe_dir() { return fs::read_symlink("/proc/self/exe").parent_path(); }

TEST(SoapyLibReal, LoadsTheLibraryBesideTheRealExecutable) {
    const LibraryState& s = library_state();
    EXPECT_EQ(s.system, "Linux");
    EXPECT_EQ(s.resource_dir, (exe_dir() / "resources").string());
    EXPECT_EQ(s.module_dir, (exe_dir() / "resources/soapy_modules/linux").string());
    EXPECT_EQ(s.libpath, (exe_dir() / "resources/libSoapySDR.so").string());
    EXPECT_EQ(std::getenv("SOAPY_SDR_PLUGIN_PATH"), plugin_path);  // was set: left alone
    EXPECT_EQ(s.dll_directory, nullptr);
    EXPECT_TRUE(s.vendor_handles.empty());
}

TEST(SoapyLibReal, SoapySymbolsAreGlobalAndComeFromTheResourcesCopy) {
    // This program does not link SoapySDR: the symbol is there only because
    // the binding loaded its copy for every later library to see.
    void* symbol = dlsym(RTLD_DEFAULT, "SoapySDRDevice_makeStrArgs");
    // RTLD_DEFAULT searches the global scope, so a copy loaded with RTLD_LOCAL would give null
    // here.
    ASSERT_NE(symbol, nullptr);
    Dl_info info{};
    // dladdr returns 0 on failure, the reverse of most C calls, and otherwise reports which loaded
    // file contains the address.
    ASSERT_NE(dladdr(symbol, &info), 0);
    // Both paths are resolved through symbolic links first, so two spellings of the same file
    // compare equal.
    EXPECT_EQ(fs::canonical(info.dli_fname), fs::canonical(library_state().libpath));
}

TEST(SoapyLibReal, NoBinaryThatUsesTheBindingLinksSoapySDR) {
    std::vector<std::string> binaries;
    std::string list = TQV_BINDING_BINARIES;
    // Splits the list at each '|' and drops empty pieces. For "a||b", start goes 0, 2, 3 and then
    // 5, which is past the size of 4, leaving "a" and "b".
    for (size_t start = 0, bar; start <= list.size(); start = bar + 1) {
        bar = list.find('|', start);
        if (bar == std::string::npos) bar = list.size();
        if (bar > start) binaries.push_back(list.substr(start, bar - start));
    }
    // Without a minimum, an empty list would let the loop below pass with nothing checked.
    ASSERT_GE(binaries.size(), 4u);
    for (const std::string& binary : binaries) {
        SCOPED_TRACE(binary);
        ASSERT_TRUE(fs::exists(binary)) << "build every target first";
        const auto needed = elf_test::needed_libraries(binary);
        EXPECT_THAT(needed, Contains(HasSubstr("libc.so")));  // the reader works
        EXPECT_THAT(needed, Not(Contains(HasSubstr("SoapySDR"))));
    }
}

TEST(SoapyLibReal, EnumerationWithoutModulesIsEmpty) {
    // Finding nothing is a normal result, with or without a filter: an empty list and no
    // exception.
    EXPECT_TRUE(enumerate_devices().empty());
    EXPECT_TRUE(enumerate_devices("driver=tqv650").empty());
}

TEST(SoapyLibReal, OpeningWithoutAMatchingDriverNamesTheArguments) {
    try {
        SoapyDevice device("driver=tqv650");
        FAIL() << "opened";
    } catch (const SoapyError& e) {
        // The arguments are quoted as the caller gave them, and SoapySDR's own reason follows the
        // colon.
        EXPECT_STREQ(e.what(), "failed to open SDR ('driver=tqv650'): SoapySDR::Device::make() no match");
    }
}

TEST(SoapyLibReal, StatusCodesAreNamedBySoapySDR) {
    enumerate_devices();  // a call that succeeds leaves no error text behind
    // With no error text to report, the message falls back to the code's name and number.
    EXPECT_EQ(_last_error(SOAPY_SDR_STREAM_ERROR), "STREAM_ERROR (-2), no reason given - see the SoapySDR log");
    EXPECT_EQ(_last_error(SOAPY_SDR_TIMEOUT), "TIMEOUT (-1), no reason given - see the SoapySDR log");
    EXPECT_EQ(_last_error(SOAPY_SDR_OVERFLOW), "OVERFLOW (-4), no reason given - see the SoapySDR log");
    // Without a code there is nothing to name either, so a fixed text is returned.
    EXPECT_EQ(_last_error(), "unknown error");
    EXPECT_THROW(_check_stream(SOAPY_SDR_NOT_SUPPORTED, "activateStream"), SoapyError);
}

TEST(SoapyLibReal, LogHandlerReceivesSoapySDRLines) {
    std::mutex mutex;
    std::vector<std::string> lines;
    // The handler holds references to the two locals above, so it must be replaced before this
    // test returns.
    install_log_handler([&](const std::string& line) {
        std::lock_guard lock(mutex);
        lines.push_back(line);
    });
    using LogFn = void (*)(int, const char*);
    auto log = reinterpret_cast<LogFn>(dlsym(RTLD_DEFAULT, "SoapySDR_log"));
    ASSERT_NE(log, nullptr);
    log(SOAPY_SDR_ERROR, "TQV650: x");
    // NOTICE is less severe than WARNING and is filtered out by the level used when none is given.
    log(SOAPY_SDR_NOTICE, "dropped");
    // The byte FF can't occur in UTF-8. It is expected back as the replacement character U+FFFD,
    // which is the three bytes EF BF BD.
    log(SOAPY_SDR_WARNING, "w \xFF");
    // Detaches the handler from the locals before they go out of scope. It runs before the lock is
    // taken, so a line logged during the switch can't block on a mutex this thread already holds.
    install_log_handler([](const std::string&) {}, SOAPY_SDR_FATAL);
    std::lock_guard lock(mutex);
    EXPECT_EQ(lines, (std::vector<std::string>{"SoapySDR ERROR: TQV650: x", "SoapySDR WARNING: w \xEF\xBF\xBD"}));
}

// ---- the binding started as a program ----------------------------------------

struct ProbeRun {
    // Stays -1 when the pipe or the start fails. Otherwise it is the raw status from waitpid: 0
    // for a normal exit with code 0, but 256 for exit code 1.
    int status = -1;
    std::map<std::string, std::string> values;
};

// Starts `program` (as given: relative or through a link) in `cwd`, with the
// plug-in path unset (nullopt) or set to a value.
ProbeRun run_probe(const std::string& program, const fs::path& cwd, const std::optional<std::string>& plugin) {
    // These strings own the text that envp points into, so the list has to be complete before the
    // pointers are taken; growing it later could move them.
    std::vector<std::string> env_text;
    // Drops the value main set for this process, which the child would otherwise inherit.
    for (char** e = environ; *e != nullptr; ++e)
        if (std::string(*e).rfind("SOAPY_SDR_PLUGIN_PATH=", 0) != 0) env_text.emplace_back(*e);
    // An empty value still adds "SOAPY_SDR_PLUGIN_PATH=", so the child sees the variable as set
    // but empty.
    if (plugin) env_text.push_back("SOAPY_SDR_PLUGIN_PATH=" + *plugin);
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);

    int out[2];
    if (pipe(out) != 0) return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The folder changes in the child alone and before the program is looked up, so a relative
    // name such as "./probe-link" is resolved from cwd.
    posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::string arg0 = program;
    char* argv[] = {arg0.data(), nullptr};
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // The parent must give up its write end, or the read loop below would never see end of file.
    close(out[1]);
    ProbeRun run;
    std::string text;
    char buffer[512];
    // The output is drained before waitpid; a child blocked on a full pipe would otherwise never
    // exit.
    for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, size_t(n));
    close(out[0]);
    // posix_spawn returns an error number instead of setting pid, so after a failure there is no
    // child to wait for.
    if (spawned != 0) return run;
    waitpid(pid, &run.status, 0);
    for (size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        const std::string line = text.substr(start, end - start);
        const size_t eq = line.find('=');
        // Cuts at the first '=', so a value may contain more of them, and "plugin_path=" is stored
        // as an empty value.
        if (eq != std::string::npos) run.values[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return run;
}

TEST(SoapyLibProbe, ResourcesAreBesideTheRealExecutableHoweverItIsStarted) {
    const fs::path probe = fs::path(TQV_PROBE);
    const fs::path links = temp_root / "links";
    fs::create_directories(links / "sub");
    fs::create_symlink(probe, links / "probe-link");
    // Two links in a row: chained leads to probe-link, which leads to the probe.
    fs::create_symlink(links / "probe-link", links / "sub" / "chained");
    const std::string res = (probe.parent_path() / "resources").string();
    struct Case {
        std::string program;
        fs::path cwd;
    };
    // The same program is started by full path, relative to its own folder, from a folder below
    // it, through one link from two places, and through the chain. Each run must report the folder
    // of the real file, not that of the link.
    for (const Case& c :
         {Case{probe.string(), temp_root}, Case{"./" + probe.filename().string(), probe.parent_path()},
          Case{"../" + probe.filename().string(), probe.parent_path() / "resources"}, Case{"./probe-link", links},
          Case{"../probe-link", links / "sub"}, Case{(links / "sub" / "chained").string(), temp_root}}) {
        SCOPED_TRACE(c.program);
        const ProbeRun run = run_probe(c.program, c.cwd, std::nullopt);
        // On failure the probe's own "error=" line becomes the message.
        ASSERT_EQ(run.status, 0) << (run.values.count("error") ? run.values.at("error") : "");
        EXPECT_EQ(run.values.at("resource_dir"), res);
        EXPECT_EQ(run.values.at("libpath"), res + "/libSoapySDR.so");
        EXPECT_EQ(run.values.at("plugin_path"), res + "/soapy_modules/linux");  // was unset
    }
}

TEST(SoapyLibProbe, PluginPathThatIsSetKeepsItsValue) {
    const fs::path probe = fs::path(TQV_PROBE);
    for (const std::string value : {"", "/elsewhere:/more"}) {
        const ProbeRun run = run_probe(probe.string(), temp_root, value);
        ASSERT_EQ(run.status, 0);
        // The empty value has to come back empty, neither replaced by the default folder nor shown
        // as "<unset>".
        EXPECT_EQ(run.values.at("plugin_path"), value);
    }
}

}  // namespace

// The order is fixed: create the folder, set the variable, then start the binding once for all
// tests. library_state() is read by the tests without another initialise().
int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // An empty plug-in folder of this run's own, set before the binding
    // starts (SoapySDR reads it once, at the first enumeration).
    std::string pattern = (fs::temp_directory_path() / "soapy_lib_real_test.XXXXXX").string();
    // mkdtemp writes the final name over the X characters, so pattern is the real folder
    // afterwards. Exit code 2 keeps a failed setup apart from failed tests, which give 1.
    if (mkdtemp(pattern.data()) == nullptr) return 2;
    temp_root = pattern;
    fs::create_directories(temp_root / "modules");
    plugin_path = (temp_root / "modules").string();
    setenv("SOAPY_SDR_PLUGIN_PATH", plugin_path.c_str(), 1);
    soapy_lib::initialise();
    const int result = RUN_ALL_TESTS();
    std::error_code ec;
    // The error_code form doesn't throw, so a failed clean-up can't hide the test result.
    fs::remove_all(temp_root, ec);
    return result;
}
