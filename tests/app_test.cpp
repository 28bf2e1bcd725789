// The real program, started as a child process: without SoapySDR, without a
// display, and a normal run on the harness's Xvfb screen closed the way a
// window manager closes it.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <wx/display.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <thread>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "gui_harness.h"
#include "program_version.h"

#include "x11_windows.h"  // last: Xlib's macros

extern char** environ;

// The harness's sanitizer suppressions (toolkit libraries), handed on to the
// program started under a sanitizer build.
extern "C" const char* __lsan_default_suppressions();
extern "C" const char* __tsan_default_suppressions();

namespace {

namespace fs = std::filesystem;

class TempFolder {
public:
    TempFolder() {
        std::string pattern = (fs::temp_directory_path() / "tqv-app-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~TempFolder() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// Starts program with HOME set to home, on the harness's display only when
// asked; stdout and stderr go to files.
pid_t start(const fs::path& program, const fs::path& home, const fs::path& out, const fs::path& err, bool display) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        if (entry.rfind("HOME=", 0) == 0 ||
            (!display && (entry.rfind("DISPLAY=", 0) == 0 || entry.rfind("WAYLAND_DISPLAY=", 0) == 0)))
            continue;
        env.push_back(entry);
    }
    env.push_back("HOME=" + home.string());
    // Sanitizer builds: the toolkit's libraries are suppressed in the program
    // as they are in the tests.
    const fs::path lsan = home / "lsan.supp";
    const fs::path tsan = home / "tsan.supp";
    std::ofstream(lsan) << __lsan_default_suppressions();
    std::ofstream(tsan) << __tsan_default_suppressions();
    for (const auto& [name, file] : {std::pair{"LSAN_OPTIONS", lsan}, std::pair{"TSAN_OPTIONS", tsan}}) {
        const char* old = std::getenv(name);
        std::erase_if(env, [name = std::string(name)](const std::string& e) { return e.rfind(name + "=", 0) == 0; });
        env.push_back(std::string(name) + "=" + (old ? std::string(old) + ":" : "") + "suppressions=" + file.string());
    }
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string arg0 = program.string();
    char* argv[] = {arg0.data(), nullptr};

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, arg0.c_str(), &fa, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) throw std::runtime_error("cannot start " + arg0);
    return pid;
}

// The exit status (-signal for a signal) once the child has ended within the
// time-out; nothing otherwise (the child is then killed and reaped).
std::optional<int> wait_for(pid_t pid, std::chrono::seconds timeout = std::chrono::seconds(60)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    int status = 0;
    for (;;) {
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return std::nullopt;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

int run(const fs::path& program, const fs::path& home, const fs::path& out, const fs::path& err) {
    const auto status = wait_for(start(program, home, out, err, false));
    if (!status) throw std::runtime_error("the program did not end");
    return *status;
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(Program, WithoutALoadableSoapySDRWritesACrashReportAndFails) {
    // A copy of the program with no resources/ beside it: SoapySDR cannot be
    // loaded, before any window could exist (there is no display either).
    TempFolder folder;
    fs::create_directories(folder.path() / "bin");
    fs::create_directories(folder.path() / "home");
    const fs::path program = folder.path() / "bin" / "tqv650recorder";
    fs::copy_file(TQV_PROGRAM, program);

    const int status = run(program, folder.path() / "home", folder.path() / "out", folder.path() / "err");
    const std::string out = read_file(folder.path() / "out");

    EXPECT_NE(status, 0);
    ASSERT_EQ(out.rfind("Crash in process\n", 0), 0u) << out;
    ASSERT_GE(out.size(), 2u);
    EXPECT_EQ(out.substr(out.size() - 2), "\n\n") << out;
    EXPECT_NE(out.find("libSoapySDR"), std::string::npos) << out;
    // The call chain through which the failure was thrown.
    EXPECT_NE(out.find("\nCall chain (most recent call last):\n  "), std::string::npos) << out;
    // Exactly one empty line, at the end.
    EXPECT_EQ(out.find("\n\n"), out.size() - 2) << out;
}

TEST(Program, WithoutADisplayEndsWithAMessageAndFails) {
    TempFolder folder;
    fs::create_directories(folder.path() / "home");
    const int status = run(TQV_PROGRAM, folder.path() / "home", folder.path() / "out", folder.path() / "err");
    EXPECT_NE(status, 0);
    EXPECT_EQ(read_file(folder.path() / "out").find("Crash in process"), std::string::npos);
    EXPECT_NE(read_file(folder.path() / "err").find("cannot open a display"), std::string::npos)
        << read_file(folder.path() / "err");
}

// Starts the program with HOME in `folder`, waits for its main window and
// closes it as a window manager's close box does; returns the exit status
// (nothing when the program did not end).
std::optional<int> run_and_close(const TempFolder& folder) {
    const pid_t pid = start(TQV_PROGRAM, folder.path() / "home", folder.path() / "out", folder.path() / "err", true);
    Display* display = XOpenDisplay(nullptr);
    EXPECT_TRUE(display);
    if (display) {
        const std::string title = "TQV650 Recorder " + program_version::program_version();
        std::optional<Window> window;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        int ended = 0;
        while (!(window = x11test::find_window(display, title)) && std::chrono::steady_clock::now() < deadline) {
            if (waitpid(pid, &ended, WNOHANG) == pid) {
                XCloseDisplay(display);
                ADD_FAILURE() << "the program ended before its window showed: " << read_file(folder.path() / "err");
                return WIFEXITED(ended) ? WEXITSTATUS(ended) : -WTERMSIG(ended);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        EXPECT_TRUE(window) << read_file(folder.path() / "err");
        if (window) {
            guitest::screenshot_if_asked("program_main_window_" + guitest::screen_size());
            x11test::request_close(display, *window);
        }
        XCloseDisplay(display);
    }
    return wait_for(pid);
}

TEST(Program, ShowsTheMainWindowAndEndsQuietlyWhenItIsClosed) {
    TempFolder folder;
    fs::create_directories(folder.path() / "home");
    const auto status = run_and_close(folder);
    ASSERT_TRUE(status) << "the program did not end after its window was closed";
    EXPECT_EQ(*status, 0) << read_file(folder.path() / "err");
    EXPECT_EQ(read_file(folder.path() / "out"), "");
    // No toolkit warning (it would also have opened the output window).
    const std::string err = read_file(folder.path() / "err");
    EXPECT_EQ(err.find("Gtk-CRITICAL"), std::string::npos) << err;
    EXPECT_EQ(err.find("Gtk-WARNING"), std::string::npos) << err;
}

TEST(Program, AStoredSizeThatIsNoWindowOpensAWindowAndSavesItsSize) {
    TempFolder folder;
    fs::create_directories(folder.path() / "home" / ".tqv650recorder");
    std::ofstream(folder.path() / "home" / ".tqv650recorder" / "preferences.json")
        << R"({"gui": {"size": [-100, -100]}})";
    const auto status = run_and_close(folder);
    ASSERT_TRUE(status) << "the program did not end after its window was closed";
    EXPECT_EQ(*status, 0) << read_file(folder.path() / "err");
    std::ifstream in(folder.path() / "home" / ".tqv650recorder" / "preferences.json");
    const auto size = nlohmann::json::parse(in).at("gui").at("size");
    // At least the default size, as far as the work area allows.
    const wxRect area = wxDisplay(0u).GetClientArea();
    EXPECT_GE(size.at(0).get<int>(), std::min(640, area.width)) << size;
    EXPECT_GE(size.at(1).get<int>(), std::min(720, area.height)) << size;
}

}  // namespace
