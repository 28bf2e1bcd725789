// The real program, started as a child process: without SoapySDR, without a
// display, and a normal run on the harness's Xvfb screen closed the way a
// window manager closes it.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <wx/button.h>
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
#include "iq_file_reader.h"
#include "main_window.h"
#include "program_version.h"

#include "x11_windows.h"  // last: Xlib's macros
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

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
// asked, with `extra` added to the environment and the `ignored` signals
// ignored (as nohup ignores SIGHUP); stdout and stderr go to files.
pid_t start(const fs::path& program, const fs::path& home, const fs::path& out, const fs::path& err, bool display,
            const std::vector<std::string>& extra = {}, const std::vector<int>& ignored = {}) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        if (entry.rfind("HOME=", 0) == 0 ||
            (!display && (entry.rfind("DISPLAY=", 0) == 0 || entry.rfind("WAYLAND_DISPLAY=", 0) == 0)))
            continue;
        env.push_back(entry);
    }
    env.push_back("HOME=" + home.string());
    for (const auto& e : extra) {
        std::erase_if(
            env, [&e](const std::string& old) { return old.substr(0, old.find('=')) == e.substr(0, e.find('=')); });
        env.push_back(e);
    }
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
    // The child inherits what is ignored here while it starts.
    std::vector<struct sigaction> saved(ignored.size());
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    for (std::size_t i = 0; i < ignored.size(); ++i) ::sigaction(ignored[i], &ignore, &saved[i]);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, arg0.c_str(), &fa, nullptr, argv, envp.data());
    for (std::size_t i = 0; i < ignored.size(); ++i) ::sigaction(ignored[i], &saved[i], nullptr);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) throw std::runtime_error("cannot start " + arg0);
    return pid;
}

// The exit status (-signal for a signal) once the child has ended within the
// time-out; nothing otherwise (the child is then killed and reaped).
// A status from waitpid as an exit status, or -signal for a signal.
int exit_status(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status); }

std::optional<int> wait_for(pid_t pid, std::chrono::seconds timeout = std::chrono::seconds(60)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    int status = 0;
    for (;;) {
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) return exit_status(status);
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
        const auto shown = [&] {
            window = x11test::find_window(display, title);
            return window && x11test::pid_of(display, *window) == pid;
        };
        while (!shown() && std::chrono::steady_clock::now() < deadline) {
            if (waitpid(pid, &ended, WNOHANG) == pid) {
                XCloseDisplay(display);
                ADD_FAILURE() << "the program ended before its window showed: " << read_file(folder.path() / "err");
                return exit_status(ended);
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

// --- Ending from outside: signals and a file-size limit ---

// Where the "Start Recording" button lies in the main window: measured on a
// window of the same build and settings made here (the program lays its
// window out the same way), from the window's top-left corner.
wxPoint start_button_offset() {
    auto* probe = new TQV650RecorderDialog(nullptr);
    probe->Show();
    EXPECT_TRUE(guitest::run_until([probe] { return probe->btn_record_en->IsShownOnScreen(); }));
    const wxPoint offset = probe->btn_record_en->GetScreenPosition() - probe->GetScreenPosition() +
                           wxPoint(probe->btn_record_en->GetSize().x / 2, probe->btn_record_en->GetSize().y / 2);
    probe->Destroy();
    EXPECT_TRUE(guitest::run_until([] { return wxTopLevelWindows.IsEmpty(); }));
    return offset;
}

// The recorder as a child, recording from a simulated receiver into its
// own folder as Winrad files.
class RecordingProgram {
public:
    RecordingProgram() {
        fs::create_directories(config_folder());
        fs::create_directories(recordings());
        std::ofstream(preferences_file()) << nlohmann::json{
            {"path",
             {{"output_path", recordings().string()}, {"create_sub_folder", false}, {"file_format", "Winrad"}}}};
    }

    // Starts the program (with the `ignored` signals ignored) and, once its
    // window shows, clicks "Start Recording" when asked to record.
    void launch(bool record, const std::optional<rlim_t>& file_size_limit = std::nullopt,
                const std::vector<int>& ignored = {}) {
        static const wxPoint offset = start_button_offset();
        pid_ = start(TQV_PROGRAM, home(), folder_.path() / "out", folder_.path() / "err", true,
                     {"SOAPY_SDR_PLUGIN_PATH=" TQV_SIM_MODULE_DIR, "TQV650_SIM=serial=123456,firmware=225"}, ignored);
        if (file_size_limit) {
            const rlimit limit{*file_size_limit, *file_size_limit};
            ASSERT_EQ(::prlimit(pid_, RLIMIT_FSIZE, &limit, nullptr), 0);
        }
        Display* display = XOpenDisplay(nullptr);
        ASSERT_TRUE(display);
        const std::string title = "TQV650 Recorder " + program_version::program_version();
        std::optional<Window> window;
        // The program's own window: the probe's window of the same title may
        // still stand on the X server for a moment after it was destroyed.
        ASSERT_TRUE(guitest::run_until(
            [&] {
                window = x11test::find_window(display, title);
                return window && x11test::pid_of(display, *window) == pid_;
            },
            std::chrono::seconds(60)))
            << err();
        if (!record) {
            XCloseDisplay(display);
            return;
        }
        int x = 0, y = 0;
        Window child = 0;
        XTranslateCoordinates(display, *window, DefaultRootWindow(display), 0, 0, &x, &y, &child);
        const bool recording = guitest::run_until(
            [&] {
                // Clicked again until the recording shows (the first click may
                // come before the window takes input).
                if (!files().empty()) return true;
                XTestFakeMotionEvent(display, -1, x + offset.x, y + offset.y, CurrentTime);
                XTestFakeButtonEvent(display, 1, True, CurrentTime);
                XTestFakeButtonEvent(display, 1, False, CurrentTime);
                XFlush(display);
                return guitest::run_until([this] { return !files().empty(); }, std::chrono::seconds(5));
            },
            std::chrono::seconds(60));
        XCloseDisplay(display);
        ASSERT_TRUE(recording) << err();
    }

    // Waits until the recording file holds at least `bytes`; false also as
    // soon as the program has ended.
    bool recorded(std::uintmax_t bytes) {
        guitest::run_until(
            [&] {
                if (!ended_by_itself_) ended_by_itself_ = ended();
                return ended_by_itself_ || recorded_bytes() >= bytes;
            },
            std::chrono::seconds(60));
        return !ended_by_itself_ && recorded_bytes() >= bytes;
    }
    std::uintmax_t recorded_bytes() const {
        std::error_code ec;
        return files().empty() ? 0 : fs::file_size(files().front(), ec);
    }

    // Opens Help > About from the keyboard (Alt+H, A), as a user does, and
    // waits until the box shows.
    bool open_about() {
        Display* display = XOpenDisplay(nullptr);
        if (!display) return false;
        const auto window = x11test::find_window(display, "TQV650 Recorder " + program_version::program_version());
        auto key = [display](KeySym symbol, bool down) {
            XTestFakeKeyEvent(display, XKeysymToKeycode(display, symbol), down, CurrentTime);
        };
        auto about = [display] { return x11test::find_window(display, "About TQV650 Recorder").has_value(); };
        // Tried again until the box shows (the keys may come before the window
        // takes them); a menu left open by a try goes first.
        auto try_keys = [&] {
            if (about()) return true;
            key(XK_Escape, true);
            key(XK_Escape, false);
            XSetInputFocus(display, *window, RevertToParent, CurrentTime);
            key(XK_Alt_L, true);  // Alt+H: the Help menu
            key(XK_h, true);
            key(XK_h, false);
            key(XK_Alt_L, false);
            key(XK_a, true);  // its "&About" item
            key(XK_a, false);
            XFlush(display);
            return guitest::run_until(about, std::chrono::seconds(5));
        };
        const bool shown = window && guitest::run_until(try_keys, std::chrono::seconds(60));
        XCloseDisplay(display);
        return shown;
    }

    void signal(int signal_number) const { ::kill(pid_, signal_number); }

    // The exit status (-signal for a signal) once the program has ended
    // within the time-out.
    std::optional<int> end(int signal_number, std::chrono::seconds timeout = std::chrono::seconds(30)) {
        if (pid_ <= 0) return std::nullopt;
        ::kill(pid_, signal_number);
        const auto status = wait_for(pid_, timeout);
        pid_ = -1;
        return status;
    }

    ~RecordingProgram() {
        if (pid_ > 0) wait_for(pid_, std::chrono::seconds(0));
    }

    std::vector<fs::path> files() const {
        std::vector<fs::path> found;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(recordings(), ec))
            if (e.is_regular_file()) found.push_back(e.path());
        return found;
    }
    std::string preferences() const { return read_file(preferences_file()); }
    std::string err() const { return read_file(folder_.path() / "err"); }
    // The exit status (-signal for a signal) once the program has ended by
    // itself; nothing while it runs.
    std::optional<int> ended() {
        int status = 0;
        if (pid_ <= 0 || ::waitpid(pid_, &status, WNOHANG) != pid_) return std::nullopt;
        pid_ = -1;
        return exit_status(status);
    }

private:
    fs::path home() const { return folder_.path() / "home"; }
    fs::path config_folder() const { return home() / ".tqv650recorder"; }
    fs::path preferences_file() const { return config_folder() / "preferences.json"; }
    fs::path recordings() const { return folder_.path() / "recordings"; }

    TempFolder folder_;
    pid_t pid_ = -1;
    std::optional<int> ended_by_itself_;
};

// A finished Winrad file: its header gives the sizes the file has.
void expect_finalised(const fs::path& path) {
    const auto bytes = iqtest::read_file(path.string());
    const auto header = iqtest::parse_winrad(bytes);
    ASSERT_TRUE(header) << path;
    EXPECT_TRUE(header->tags_ok);
    EXPECT_GT(header->data_size, 0u);
    EXPECT_EQ(header->data_size, bytes.size() - 216) << path;
    EXPECT_EQ(header->riff_size, bytes.size() - 8) << path;
}

struct EndingSignal {
    const char* name;
    int number;
    bool recording = true;
};

class ProgramEndingSignal : public ::testing::TestWithParam<EndingSignal> {};

// Logout (SIGTERM), a closed terminal (SIGHUP) and Ctrl+C (SIGINT) during a
// recording: the recording stops and its file is finalised, the preferences
// are saved, and the program then ends as the signal ends a program. Without
// a recording the same, with nothing to stop.
TEST_P(ProgramEndingSignal, EndsTheProgramInOrder) {
    const bool recording = GetParam().recording;
    RecordingProgram program;
    ASSERT_NO_FATAL_FAILURE(program.launch(recording));
    if (recording) {
        ASSERT_TRUE(program.recorded(4 << 20)) << program.err();
    }
    EXPECT_EQ(program.preferences().find("\"gui\""), std::string::npos);
    const auto status = program.end(GetParam().number);
    ASSERT_TRUE(status) << "the program did not end";
    EXPECT_EQ(*status, -GetParam().number) << program.err();
    ASSERT_EQ(program.files().size(), recording ? 1u : 0u);
    if (recording) expect_finalised(program.files().front());
    EXPECT_NE(program.preferences().find("\"gui\""), std::string::npos) << program.preferences() << program.err();
}

INSTANTIATE_TEST_SUITE_P(Signals, ProgramEndingSignal,
                         ::testing::Values(EndingSignal{"SIGTERM", SIGTERM}, EndingSignal{"SIGHUP", SIGHUP},
                                           EndingSignal{"SIGINT", SIGINT},
                                           EndingSignal{"SIGTERM_WithoutARecording", SIGTERM, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Logout while nobody answers a message box (Help > About) during a
// recording: the recording stops with its file finalised, the box ends, and
// the program ends in order within a few seconds.
TEST(Program, AnEndingSignalEndsAMessageBoxNobodyAnswers) {
    RecordingProgram program;
    ASSERT_NO_FATAL_FAILURE(program.launch(true));
    ASSERT_TRUE(program.recorded(4 << 20)) << program.err();
    ASSERT_TRUE(program.open_about()) << program.err();
    guitest::screenshot_if_asked("program_about_box_before_sigterm");
    const auto status = program.end(SIGTERM, std::chrono::seconds(10));
    ASSERT_TRUE(status) << "the program did not end within 10 s";
    EXPECT_EQ(*status, -SIGTERM) << program.err();
    ASSERT_EQ(program.files().size(), 1u);
    expect_finalised(program.files().front());
    EXPECT_NE(program.preferences().find("\"gui\""), std::string::npos) << program.preferences() << program.err();
}

// Started by nohup (SIGHUP ignored), the program outlives its terminal: a
// SIGHUP leaves the recording running; SIGTERM still ends it in order.
TEST(Program, ASignalIgnoredAtTheStartLeavesItRecording) {
    RecordingProgram program;
    ASSERT_NO_FATAL_FAILURE(program.launch(true, std::nullopt, {SIGHUP}));
    ASSERT_TRUE(program.recorded(4 << 20)) << program.err();
    program.signal(SIGHUP);  // an ignored signal is dropped as it is sent
    // Two seconds' more samples.
    ASSERT_TRUE(program.recorded(program.recorded_bytes() + (16 << 20))) << "the recording did not go on\n"
                                                                         << program.err();
    const auto status = program.end(SIGTERM);
    ASSERT_TRUE(status) << "the program did not end";
    EXPECT_EQ(*status, -SIGTERM) << program.err();
    ASSERT_EQ(program.files().size(), 1u);
    expect_finalised(program.files().front());
}

// A file-size limit (ulimit -f) ends the recording as a write error does,
// with the file whole; the program goes on.
TEST(Program, AFileSizeLimitEndsTheRecordingNotTheProgram) {
    constexpr rlim_t LIMIT = 3 << 20;
    constexpr std::size_t BLOCK = 16 * 4080;  // the receiver's block: 16 packets' payload
    RecordingProgram program;
    ASSERT_NO_FATAL_FAILURE(program.launch(true, LIMIT));
    // The write that would pass the limit fails; the file ends with the last
    // whole block below the limit, finalised, and the program goes on.
    std::optional<int> gone;
    ASSERT_TRUE(guitest::run_until(
        [&] {
            gone = program.ended();
            const auto files = program.files();
            if (gone || files.size() != 1) return gone.has_value();
            const auto bytes = iqtest::read_file(files.front().string());
            const auto header = iqtest::parse_winrad(bytes);
            return bytes.size() + BLOCK > LIMIT && header && header->data_size + 216 == bytes.size();
        },
        std::chrono::seconds(60)))
        << program.err();
    ASSERT_FALSE(gone) << "the program ended with status " << *gone;
    EXPECT_LE(fs::file_size(program.files().front()), LIMIT);
    expect_finalised(program.files().front());
    const auto ended = program.end(SIGTERM);
    ASSERT_TRUE(ended) << "the program did not end";
    EXPECT_EQ(*ended, -SIGTERM) << program.err();
}

}  // namespace
