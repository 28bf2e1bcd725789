#include "gui_harness.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <wx/app.h>
#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/evtloop.h>
#include <wx/frame.h>
#include <wx/menu.h>
#include <wx/init.h>
#include <wx/log.h>
#include <wx/timer.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "process_runner.h"

// Last: Xlib's macros (None, Status, ...) would clash with the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

extern char** environ;

namespace guitest {
namespace {

using namespace std::chrono_literals;

std::string g_home;
int g_argc = 1;
char g_arg0[] = "gui_test";
char* g_argv[] = {g_arg0, nullptr};

class HarnessApp : public wxApp {
public:
    bool OnInit() override { return true; }
};

void fail_on_assert(const wxString& file, int line, const wxString& func, const wxString& cond, const wxString& msg) {
    ADD_FAILURE_AT(file.utf8_str().data(), line) << "wxWidgets assertion failed in " << func.utf8_str().data() << ": "
                                                 << cond.utf8_str().data() << " " << msg.utf8_str().data();
}

std::string g_screen = "1280x1024";
bool g_window_manager = false;
int g_panel_height = 30;

// Starts Xvfb on a free display with a screen of `screen` (WxH) pixels;
// returns its pid and sets *display.
pid_t start_xvfb(const std::string& log_path, const std::string& screen, std::string* display) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 3);
    posix_spawn_file_actions_addopen(&fa, 1, log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    posix_spawn_file_actions_addclosefrom_np(&fa, 4);
    std::vector<std::string> args = {"Xvfb", "-displayfd", "3", "-screen", "0", screen + "x24", "-nolisten", "tcp"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, "/usr/bin/Xvfb", &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(fds[1]);
    if (rc != 0) {
        close(fds[0]);
        throw std::runtime_error("cannot start /usr/bin/Xvfb");
    }
    std::string number;
    pollfd p{fds[0], POLLIN, 0};
    while (number.find('\n') == std::string::npos && poll(&p, 1, 15000) > 0) {
        char buf[32];
        const ssize_t n = read(fds[0], buf, sizeof buf);
        if (n <= 0) break;
        number.append(buf, static_cast<size_t>(n));
    }
    close(fds[0]);
    if (number.find('\n') == std::string::npos) {
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
        throw std::runtime_error("Xvfb did not report its display (see " + log_path + ")");
    }
    number.erase(number.find('\n'));
    *display = ":" + number;
    return pid;
}

// Whether the root window of `display` carries the property `name`.
bool root_has_property(Display* display, const char* name) {
    Atom type = 0;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    const int rc = XGetWindowProperty(display, DefaultRootWindow(display), XInternAtom(display, name, False), 0, 1,
                                      False, AnyPropertyType, &type, &format, &items, &after, &data);
    if (data) XFree(data);
    return rc == Success && type != 0 && items > 0;
}

// Starts openbox on `display` with a configuration of its own in `folder`
// and waits until it manages the screen; returns its pid. Its output goes to
// `log_path`, never to the test's standard error. The configuration keeps
// `panel` pixels at the bottom of the screen free, as a desktop's panel
// does, so that the work area is smaller than the screen.
pid_t start_openbox(const std::string& folder, const std::string& display_name, const std::string& log_path,
                    int panel) {
    const std::string config = folder + "/openbox-rc.xml";
    std::ofstream(config) << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                             "<openbox_config xmlns=\"http://openbox.org/3.4/rc\">\n"
                             "  <margins><top>0</top><bottom>"
                          << panel
                          << "</bottom><left>0</left><right>0</right></margins>\n"
                             "</openbox_config>\n";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);
    std::vector<std::string> args = {"openbox", "--config-file", config};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, "/usr/bin/openbox", &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) throw std::runtime_error("cannot start /usr/bin/openbox");

    Display* display = XOpenDisplay(display_name.c_str());
    if (!display) throw std::runtime_error("cannot open the display " + display_name);
    bool ready = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!ready && std::chrono::steady_clock::now() < deadline && waitpid(pid, nullptr, WNOHANG) == 0) {
        ready = root_has_property(display, "_NET_SUPPORTING_WM_CHECK") && root_has_property(display, "_NET_WORKAREA");
        if (!ready) std::this_thread::sleep_for(20ms);
    }
    XCloseDisplay(display);
    if (!ready) {
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
        throw std::runtime_error("openbox did not take the screen (see " + log_path + ")");
    }
    return pid;
}

// Ends a child of the harness. The signal is sent again until the child has
// ended: openbox misses a SIGTERM that arrives just before it waits for its
// next event, and then waits for ever.
void stop(pid_t* pid) {
    if (*pid <= 0) return;
    for (int waited = 0; waitpid(*pid, nullptr, WNOHANG) == 0; ++waited) {
        if (waited % 50 == 0) kill(*pid, SIGTERM);
        std::this_thread::sleep_for(20ms);
    }
    *pid = -1;
}

// The process's own session bus, and a watcher that tidies up after the
// process however it ends (a normal exit, a crash, a kill), the screen's
// Xvfb included when the process could not stop it (its pid is in
// folder/xvfb.pid until then).
//
// A shell, in a session of its own and left by its parent at once (so that
// neither a terminal's Ctrl-C nor a test runner's kill of this process's
// tree reaches it), starts dbus-daemon, when there is one, listening in
// `folder`, and passes its address back. It then waits for the end of a pipe
// that only this process holds: when the process has ended it stops the bus
// and removes `folder`. The bus thus ends after the toolkit, whose D-Bus
// thread would otherwise end the process with SIGTERM when its bus goes.
//
// Returns the bus address, or "disabled:" (no bus: GLib neither connects nor
// starts one) when dbus-daemon is not on PATH or does not start.
std::string start_bus_and_watcher(const std::string& folder) {
    std::ofstream(folder + "/bus.conf")
        << "<busconfig><type>session</type><listen>unix:dir=" << folder << "</listen>"
        << "<auth>EXTERNAL</auth><policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
        << "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
    static const char script[] =
        "(\n"
        "  bus=\n"
        "  if command -v dbus-daemon >/dev/null; then\n"
        "    dbus-daemon --nofork --nopidfile --config-file=\"$1/bus.conf\" --print-address=3 &\n"
        "    bus=$!\n"
        "  fi\n"
        "  exec 3>&-\n"
        "  read -r _ <&4\n"
        "  if [ -n \"$bus\" ]; then kill \"$bus\"; wait \"$bus\"; fi\n"
        "  if [ -s \"$1/xvfb.pid\" ]; then kill \"$(cat \"$1/xvfb.pid\")\" 2>/dev/null; fi\n"
        "  /bin/rm -rf -- \"$1\"\n"
        ") &\n";
    int address[2], guard[2];
    if (pipe2(address, O_CLOEXEC) != 0 || pipe2(guard, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, address[1], 3);
    posix_spawn_file_actions_adddup2(&fa, guard[0], 4);
    for (int fd = 0; fd < 3; ++fd)
        posix_spawn_file_actions_addopen(&fa, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
    posix_spawn_file_actions_addclosefrom_np(&fa, 5);
    std::string folder_arg = folder;
    char sh[] = "sh", dash_c[] = "-c";
    char* argv[] = {sh, dash_c, const_cast<char*>(script), sh, folder_arg.data(), nullptr};
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, "/bin/sh", &fa, &attr, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    close(address[1]);
    close(guard[0]);  // guard[1] stays open until the process ends
    if (rc != 0) throw std::runtime_error("cannot start /bin/sh");
    waitpid(pid, nullptr, 0);  // the shell that left the watcher behind
    std::string line;
    pollfd p{address[0], POLLIN, 0};
    while (line.find('\n') == std::string::npos && poll(&p, 1, 30000) > 0) {
        char buf[256];
        const ssize_t n = read(address[0], buf, sizeof buf);
        if (n <= 0) break;
        line.append(buf, static_cast<size_t>(n));
    }
    close(address[0]);
    if (line.find('\n') == std::string::npos) return "disabled:";
    line.erase(line.find('\n'));
    return line;
}

class GuiEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        if (const char* screen = std::getenv("TQV_GUI_SCREEN"); screen && *screen) {
            unsigned width = 0, height = 0;
            char rest = 0;
            if (std::sscanf(screen, "%ux%u%c", &width, &height, &rest) != 2 || width < 320 || height < 200)
                throw std::runtime_error(std::string("TQV_GUI_SCREEN is no screen size (WIDTHxHEIGHT): ") + screen);
            g_screen = std::to_string(width) + "x" + std::to_string(height);
        }
        if (const char* manager = std::getenv("TQV_GUI_WINDOW_MANAGER"); manager && *manager) {
            if (std::string(manager) != "openbox")
                throw std::runtime_error(std::string("TQV_GUI_WINDOW_MANAGER: only openbox is known, not ") + manager);
            if (access("/usr/bin/openbox", X_OK) != 0)
                GTEST_SKIP() << "These tests run under the window manager openbox, which is not installed "
                                "(Debian package openbox; scripts/setup-deps.sh installs it).";
            g_window_manager = true;
        }
        if (const char* panel = std::getenv("TQV_GUI_PANEL"); panel && *panel) {
            unsigned height = 0;
            char rest = 0;
            if (std::sscanf(panel, "%u%c", &height, &rest) != 1 || height > 200)
                throw std::runtime_error(std::string("TQV_GUI_PANEL is no panel height in pixels: ") + panel);
            g_panel_height = static_cast<int>(height);
        }

        char tmpl[] = "/tmp/tqv-gui-XXXXXX";
        if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
        g_home = tmpl;
        for (const char* sub : {"config", "cache", "data", "runtime"}) mkdir((g_home + "/" + sub).c_str(), 0700);
        setenv("HOME", g_home.c_str(), 1);
        setenv("XDG_CONFIG_HOME", (g_home + "/config").c_str(), 1);
        setenv("XDG_CACHE_HOME", (g_home + "/cache").c_str(), 1);
        setenv("XDG_DATA_HOME", (g_home + "/data").c_str(), 1);
        setenv("XDG_RUNTIME_DIR", (g_home + "/runtime").c_str(), 1);
        setenv("G_DEBUG", "fatal-criticals", 1);
        setenv("GDK_BACKEND", "x11", 1);
        setenv("NO_AT_BRIDGE", "1", 1);
        setenv("GTK_A11Y", "none", 1);
        unsetenv("WAYLAND_DISPLAY");
        setenv("GSETTINGS_BACKEND", "memory", 1);
        setenv("DBUS_SESSION_BUS_ADDRESS", start_bus_and_watcher(g_home).c_str(), 1);

        std::string display;
        xvfb_ = start_xvfb(g_home + "/xvfb.log", g_screen, &display);
        std::ofstream(g_home + "/xvfb.pid") << xvfb_ << "\n";
        setenv("DISPLAY", display.c_str(), 1);
        if (g_window_manager) openbox_ = start_openbox(g_home, display, g_home + "/openbox.log", g_panel_height);

        wxApp::SetInstance(new HarnessApp);
        if (!wxEntryStart(g_argc, g_argv)) throw std::runtime_error("wxWidgets did not start");
        started_ = true;
        wxSetAssertHandler(fail_on_assert);
        delete wxLog::SetActiveTarget(new wxLogStderr);
        wxTheApp->CallOnInit();
        loop_ = std::make_unique<wxGUIEventLoop>();
        wxEventLoopBase::SetActive(loop_.get());
    }

    void TearDown() override {
        if (started_) {
            wxEventLoopBase::SetActive(nullptr);
            loop_.reset();
            wxEntryCleanup();
        }
        stop(&openbox_);
        stop(&xvfb_);
        std::remove((g_home + "/xvfb.pid").c_str());
    }

private:
    bool started_ = false;
    pid_t xvfb_ = -1;
    pid_t openbox_ = -1;
    std::unique_ptr<wxGUIEventLoop> loop_;
};

void pump_once() {
    if (wxEventLoopBase* loop = wxEventLoopBase::GetActive()) loop->YieldFor(wxEVT_CATEGORY_ALL);
    wxTheApp->ProcessPendingEvents();
    wxTheApp->ProcessIdle();
}

// Runs func every `interval` after its previous run has ended: a periodic
// timer whose check takes longer than its period (a slow or loaded machine)
// would always be due, and the toolkit would never get round to the deferred
// calls the check waits for.
class Ticker : public wxTimer {
public:
    Ticker(std::chrono::milliseconds interval, std::function<bool()> func)
        : interval_(static_cast<int>(interval.count())), func_(std::move(func)) {}
    void Notify() override {
        if (done_) return;
        bool finished = true;
        try {
            finished = func_();
        } catch (const std::exception& e) {
            ADD_FAILURE() << "exception in a GUI ticker: " << e.what();
        }
        if (!finished) {
            StartOnce(interval_);
            return;
        }
        done_ = true;
        wxTheApp->CallAfter([this] { delete this; });
    }

private:
    int interval_;
    std::function<bool()> func_;
    bool done_ = false;
};

}  // namespace

bool run_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        pump_once();
        if (pred()) return true;
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
}

void run_for(std::chrono::milliseconds duration) {
    run_until([] { return false; }, duration);
}

int show_modal(wxDialog& dialog, std::chrono::milliseconds timeout) {
    struct Watchdog : wxTimer {
        wxDialog* dialog = nullptr;
        void Notify() override {
            ADD_FAILURE() << "modal dialog still running after the time-out";
            if (dialog->IsModal()) dialog->EndModal(wxID_ABORT);
        }
    } watchdog;
    watchdog.dialog = &dialog;
    watchdog.StartOnce(static_cast<int>(timeout.count()));
    const int result = dialog.ShowModal();
    watchdog.Stop();
    return result;
}

void every(std::chrono::milliseconds interval, std::function<bool()> func) {
    auto* ticker = new Ticker(interval, std::move(func));
    ticker->StartOnce(static_cast<int>(interval.count()));
}

bool take_screenshot(const std::string& path) {
    std::string error;
    auto child = process_runner::ChildProcess::start({"/usr/bin/import", "-window", "root", path}, &error);
    if (!child) {
        ADD_FAILURE() << error;
        return false;
    }
    for (int i = 0; i < 2000; ++i) {
        if (auto status = child->poll()) return *status == 0;
        std::this_thread::sleep_for(10ms);
    }
    child->terminate();
    return false;
}

const std::string& temp_home() { return g_home; }

const std::string& screen_size() { return g_screen; }

bool window_manager_running() { return g_window_manager; }

int panel_height() { return g_window_manager ? g_panel_height : 0; }

int ExpectMessage::OnInvoked(wxMessageDialog* dialog) const {
    if (seen_) {
        seen_->title = dialog->GetTitle().utf8_string();
        seen_->message = dialog->GetMessage().utf8_string();
        seen_->style = dialog->GetMessageDialogStyle();
    }
    return answer_;
}

int ExpectDirDialog::OnInvoked(wxDirDialog* dialog) const {
    if (seen_) {
        seen_->message = dialog->GetMessage().utf8_string();
        seen_->style = dialog->GetWindowStyle();
    }
    // wxGTK's SetPath only moves the native chooser (and only to an existing
    // folder); the path that GetPath() reports is the base class's.
    if (answer_ == wxID_OK) dialog->wxDirDialogBase::SetPath(wxString::FromUTF8(path_));
    return answer_;
}

wxDialog* modal_dialog() {
    wxDialog* found = nullptr;
    for (wxWindow* window : wxTopLevelWindows) {
        auto* dialog = dynamic_cast<wxDialog*>(window);
        if (dialog && dialog->IsModal()) found = dialog;
    }
    return found;
}

void when_modal_dialog(const std::function<bool(wxDialog&)>& func, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    every(20ms, [func, deadline] {
        if (wxDialog* dialog = modal_dialog()) {
            if (func(*dialog)) return true;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            ADD_FAILURE() << "no modal dialog was handled within the time-out";
            if (wxDialog* dialog = modal_dialog()) dialog->EndModal(wxID_ABORT);
            return true;
        }
        return false;
    });
}

bool send_menu_command(wxFrame& frame, int id) {
    wxMenuBar* bar = frame.GetMenuBar();
    wxMenuItem* item = bar ? bar->FindItem(id) : nullptr;
    if (!item || !item->IsEnabled()) return false;
    return frame.ProcessCommand(id);
}

std::vector<std::string> menu_labels(const wxMenu& menu) {
    std::vector<std::string> labels;
    for (const wxMenuItem* item : menu.GetMenuItems()) {
        labels.push_back(item->IsSeparator() ? std::string("---") : item->GetItemLabel().utf8_string());
    }
    return labels;
}

bool click(wxButton* button) {
    if (!button->IsEnabled()) return false;
    wxCommandEvent event(wxEVT_BUTTON, button->GetId());
    event.SetEventObject(button);
    button->ProcessWindowEvent(event);
    return true;
}

bool set_checked(wxCheckBox* box, bool value) {
    if (!box->IsEnabled()) return false;
    box->SetValue(value);
    wxCommandEvent event(wxEVT_CHECKBOX, box->GetId());
    event.SetEventObject(box);
    event.SetInt(value ? 1 : 0);
    box->ProcessWindowEvent(event);
    return true;
}

bool move_focus(wxWindow* window) {
    window->SetFocus();
    return run_until([window] { return wxWindow::FindFocus() == window; }, std::chrono::seconds(5));
}

std::string screenshot_if_asked(const std::string& name) {
    const char* dir = std::getenv("TQV_GUI_SCREENSHOT_DIR");
    if (!dir || !*dir) return {};
    run_for(300ms);
    const std::string path = std::string(dir) + "/" + name + ".png";
    return take_screenshot(path) ? path : std::string();
}

FakeUtcClock::FakeUtcClock(time_point start) : now_(std::make_shared<time_point>(start)) {}

FakeUtcClock::time_point FakeUtcClock::utc(int year, unsigned month, unsigned day, int hour, int minute, int second) {
    using namespace std::chrono;
    const sys_days date{std::chrono::year{year} / std::chrono::month{month} / std::chrono::day{day}};
    return time_point(date) + hours(hour) + minutes(minute) + seconds(second);
}

}  // namespace guitest

// Sanitizer suppressions for tests of windows. Leaks of GTK, GLib,
// fontconfig and the X libraries are memory they keep for the life of the
// process. GLib, GIO and GTK synchronise their own threads with primitives
// that ThreadSanitizer does not see (GLib's futex-based locks), and so do the
// libraries built on it (fontconfig, pango, gdk-pixbuf): what they do among
// themselves is reported as races.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libgtk-3.so\n"
           "leak:libgdk-3.so\n"
           "leak:libglib-2.0.so\n"
           "leak:libgobject-2.0.so\n"
           "leak:libgio-2.0.so\n"
           "leak:libfontconfig.so\n"
           "leak:libpango-1.0.so\n"
           "leak:libpangoft2-1.0.so\n"
           "leak:libpangocairo-1.0.so\n"
           "leak:libcairo.so\n"
           "leak:libX11.so\n"
           "leak:libXi.so\n"
           "leak:libatk-1.0.so\n"
           "leak:libatk-bridge-2.0.so\n"
           "leak:libharfbuzz.so\n"
           "leak:libfreetype.so\n";
}

extern "C" const char* __tsan_default_suppressions() {
    return "called_from_lib:libglib-2.0.so\n"
           "called_from_lib:libgio-2.0.so\n"
           "called_from_lib:libgobject-2.0.so\n"
           "called_from_lib:libgtk-3.so\n"
           "called_from_lib:libgdk-3.so\n"
           "called_from_lib:libgdk_pixbuf-2.0.so\n"
           "called_from_lib:libfontconfig.so\n"
           "called_from_lib:libpango-1.0.so\n"
           "called_from_lib:libpangoft2-1.0.so\n"
           "called_from_lib:libpangocairo-1.0.so\n"
           "called_from_lib:libcairo.so\n"
           "called_from_lib:libharfbuzz.so\n"
           "called_from_lib:libdconf.so\n"
           "race:libglib-2.0.so\n"
           "race:libgio-2.0.so\n"
           "race:libgobject-2.0.so\n"
           "race:libgtk-3.so\n"
           "race:libgdk-3.so\n"
           "race:libgdk_pixbuf-2.0.so\n"
           "race:libfontconfig.so\n"
           "race:libpango-1.0.so\n"
           "race:libpangoft2-1.0.so\n"
           "race:libpangocairo-1.0.so\n"
           "race:libcairo.so\n"
           "race:libharfbuzz.so\n"
           "race:libdconf.so\n"
           "mutex:libglib-2.0.so\n"
           "mutex:libgio-2.0.so\n"
           "mutex:libgobject-2.0.so\n"
           "mutex:libgtk-3.so\n"
           "mutex:libgdk-3.so\n"
           "mutex:libgdk_pixbuf-2.0.so\n"
           "mutex:libfontconfig.so\n"
           "mutex:libpango-1.0.so\n"
           "mutex:libpangoft2-1.0.so\n"
           "mutex:libpangocairo-1.0.so\n"
           "mutex:libcairo.so\n"
           "mutex:libharfbuzz.so\n"
           "mutex:libdconf.so\n"
           "mutex:libwx_gtk3u_core-3.2.so\n"
           "deadlock:libX11.so\n";
}

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new guitest::GuiEnvironment);
    return RUN_ALL_TESTS();
}
