// The harness's own helpers, on plain toolkit windows.
#include <gtest/gtest.h>
#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/dirdlg.h>
#include <wx/frame.h>
#include <wx/menu.h>
#include <wx/msgdlg.h>
#include <wx/sizer.h>
#include <wx/textctrl.h>
#include <wx/testing.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "gui_harness.h"
#include "wait_until.h"

// The process test copies this list, apart from PATH, into the environment of the programs it
// starts.
extern char** environ;

namespace {

using namespace std::chrono_literals;

// Each test gets its own visible frame with a menu, two text fields, a button and a check box. The
// controls are children of the frame, so destroying the frame in TearDown destroys them too, and
// the pointers are dead after that.
class HarnessTest : public ::testing::Test {
protected:
    void SetUp() override {
        frame = new wxFrame(nullptr, wxID_ANY, "harness");
        auto* menu = new wxMenu();
        menu->Append(wxID_OPEN, "&Open");
        menu->Append(wxID_SAVE, "&Save");
        menu->AppendSeparator();
        menu->Append(wxID_EXIT, "Exit");
        auto* bar = new wxMenuBar();
        bar->Append(menu, "&File");
        frame->SetMenuBar(bar);
        auto* sizer = new wxBoxSizer(wxVERTICAL);
        first = new wxTextCtrl(frame, wxID_ANY);
        second = new wxTextCtrl(frame, wxID_ANY);
        button = new wxButton(frame, wxID_ANY, "Go");
        box = new wxCheckBox(frame, wxID_ANY, "Box");
        // The casts give the list one element type; without them the compiler could not deduce it
        // from three different control classes.
        for (wxWindow* w : {static_cast<wxWindow*>(first), static_cast<wxWindow*>(second),
                            static_cast<wxWindow*>(button), static_cast<wxWindow*>(box)}) {
            sizer->Add(w);
        }
        frame->SetSizer(sizer);
        frame->Show();
        // The window may reach the screen only while events are handled, so the wait pumps them.
        // If it fails, gtest skips the test body but still runs TearDown.
        ASSERT_TRUE(guitest::run_until([this] { return frame->IsShownOnScreen(); }));
    }

    void TearDown() override {
        // Destroy() on a top-level window only queues the deletion. The wait below lets it happen,
        // so the frame does not linger into the next test.
        frame->Destroy();
        EXPECT_TRUE(guitest::run_until([] { return wxTopLevelWindows.IsEmpty(); }));
    }

    wxFrame* frame = nullptr;
    wxTextCtrl* first = nullptr;
    wxTextCtrl* second = nullptr;
    wxButton* button = nullptr;
    wxCheckBox* box = nullptr;
};

TEST_F(HarnessTest, AnswersMessageAndFolderDialogs) {
    guitest::SeenMessage message;
    int result = 0;
    wxMessageDialog question(frame, "Stop?", "Confirm", wxYES_NO | wxNO_DEFAULT | wxICON_WARNING);
    // The macro installs its expectation as a hook before running the expression, so ShowModal()
    // returns the prepared answer instead of waiting for a user. The expectation also records what
    // the dialog would have shown.
    wxTEST_DIALOG(result = question.ShowModal(), guitest::ExpectMessage(wxID_NO, &message));
    EXPECT_EQ(result, wxID_NO);
    EXPECT_EQ(message.title, "Confirm");
    EXPECT_EQ(message.message, "Stop?");
    EXPECT_TRUE(message.style & wxICON_WARNING);
    EXPECT_TRUE(message.style & wxNO_DEFAULT);

    guitest::SeenDirDialog seen;
    wxDirDialog chooser(frame, "Select directory", "/start/here");
    wxTEST_DIALOG(result = chooser.ShowModal(), guitest::ExpectDirDialog("/chosen", wxID_OK, &seen));
    EXPECT_EQ(result, wxID_OK);
    EXPECT_EQ(chooser.GetPath().utf8_string(), "/chosen");
    EXPECT_EQ(seen.message, "Select directory");
    EXPECT_EQ(seen.style, wxDD_DEFAULT_STYLE);

    wxDirDialog cancelled(frame, "Select directory", "/start/here");
    wxTEST_DIALOG(result = cancelled.ShowModal(), guitest::ExpectDirDialog("/ignored", wxID_CANCEL));
    EXPECT_EQ(result, wxID_CANCEL);
    // The cancelled chooser yields neither the path offered by the expectation nor its start
    // folder.
    EXPECT_EQ(cancelled.GetPath().utf8_string(), "");
}

TEST_F(HarnessTest, DrivesTheModalDialogThatCodeOpens) {
    wxDialog dialog(frame, wxID_ANY, "Modal");
    int calls = 0;
    // Registered before the dialog is shown, because show_modal does not return until the dialog
    // ends. Returning false asks for another call and true finishes: calls 1 and 2 return false,
    // call 3 ends the dialog with wxID_APPLY, which show_modal then returns.
    guitest::when_modal<wxDialog>([&calls](wxDialog& d) {
        EXPECT_EQ(guitest::modal_dialog(), &d);
        if (++calls < 3) return false;  // driven over several ticks
        d.EndModal(wxID_APPLY);
        return true;
    });
    EXPECT_EQ(guitest::show_modal(dialog), wxID_APPLY);
    EXPECT_EQ(calls, 3);
    EXPECT_EQ(guitest::modal_dialog(), nullptr);
}

TEST_F(HarnessTest, MenuCommandsClicksAndCheckBoxesRespectTheEnabledState) {
    // checked starts at -1 so that a missing event can be told from an event that reports 0 for
    // unchecked.
    int opened = 0, clicked = 0, checked = -1;
    frame->Bind(
        wxEVT_MENU, [&opened](wxCommandEvent&) { ++opened; }, wxID_OPEN);
    button->Bind(wxEVT_BUTTON, [&clicked](wxCommandEvent&) { ++clicked; });
    box->Bind(wxEVT_CHECKBOX, [&checked](wxCommandEvent& e) { checked = e.GetInt(); });

    EXPECT_TRUE(guitest::send_menu_command(*frame, wxID_OPEN));
    // Of the three sends only the first reaches the handler: the second meets a disabled item, and
    // wxID_HELP is not in the menu at all. So opened stays at 1.
    frame->GetMenuBar()->Enable(wxID_OPEN, false);
    EXPECT_FALSE(guitest::send_menu_command(*frame, wxID_OPEN));
    EXPECT_FALSE(guitest::send_menu_command(*frame, wxID_HELP));
    EXPECT_EQ(opened, 1);
    // Labels keep their & mnemonic marks, and a separator is listed as "---".
    EXPECT_EQ(guitest::menu_labels(*frame->GetMenuBar()->GetMenu(0)),
              (std::vector<std::string>{"&Open", "&Save", "---", "Exit"}));

    EXPECT_TRUE(guitest::click(button));
    button->Disable();
    EXPECT_FALSE(guitest::click(button));
    EXPECT_EQ(clicked, 1);

    // Setting a check box from code sends no event in wxWidgets, so checked == 1 shows that the
    // helper delivers the event as well as changing the value.
    EXPECT_TRUE(guitest::set_checked(box, true));
    EXPECT_TRUE(box->GetValue());
    EXPECT_EQ(checked, 1);
    box->Disable();
    EXPECT_FALSE(guitest::set_checked(box, false));
    EXPECT_TRUE(box->GetValue());
}

TEST_F(HarnessTest, MovingFocusRunsTheFocusLossHandler) {
    int lost = 0;
    first->Bind(wxEVT_KILL_FOCUS, [&lost](wxFocusEvent& e) {
        ++lost;
        // Focus events have to be skipped so that the toolkit's own handling of them still runs.
        e.Skip();
    });
    // The first field must really hold the focus before it can lose it; otherwise the count below
    // would say nothing.
    ASSERT_TRUE(guitest::move_focus(first));
    ASSERT_TRUE(guitest::move_focus(second));
    EXPECT_EQ(lost, 1);
}

TEST(FakeUtcClock, StandsStillUntilMovedAndCopiesShareIt) {
    using namespace std::chrono;
    guitest::FakeUtcClock clock(guitest::FakeUtcClock::utc(2026, 12, 31, 23, 59, 59));
    // The function is taken before the clock is copied or moved, yet it follows both later
    // changes: the copy's one-second step into 2027 and the original's jump back to June 2026.
    const auto read = clock.function();
    EXPECT_EQ(read(), sys_days{year{2026} / 12 / 31} + 23h + 59min + 59s);
    guitest::FakeUtcClock copy = clock;
    copy.advance(1s);
    EXPECT_EQ(read(), sys_days{year{2027} / 1 / 1});
    clock.set(sys_days{year{2026} / 6 / 1});
    EXPECT_EQ(copy.now(), sys_days{year{2026} / 6 / 1});
}

// --- What a test process leaves behind ---

std::string read_file(const std::string& path) {
    std::ostringstream text;
    // A file that cannot be opened gives an empty string, so callers need no separate check for a
    // missing one.
    text << std::ifstream(path).rdbuf();
    return text.str();
}

bool on_path(const std::string& program) {
    // An unset PATH is treated as empty, which makes the answer false.
    std::istringstream path(std::getenv("PATH") ? std::getenv("PATH") : "");
    std::string dir;
    while (std::getline(path, dir, ':'))
        if (!dir.empty() && access((dir + "/" + program).c_str(), X_OK) == 0) return true;
    return false;
}

// Whether a running process has `word` in one of its arguments.
bool process_with_argument(const std::string& word) {
    // With an error code, a folder that cannot be opened gives an empty loop instead of an
    // exception.
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        std::ifstream in(entry.path() / "cmdline");
        // The kernel separates the arguments in cmdline with zero bytes. A process that has gone
        // since the listing simply yields no arguments.
        for (std::string arg; std::getline(in, arg, '\0');)
            if (arg.find(word) != std::string::npos) return true;
    }
    return false;
}

// The pids of a process's children.
std::vector<pid_t> children_of(pid_t pid) {
    std::vector<pid_t> pids;
    std::error_code ec;
    // Linux lists children under the thread that created them, so the threads' lists are joined.
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        std::ifstream in(task.path() / "children");
        for (pid_t child; in >> child;) pids.push_back(child);
    }
    return pids;
}

// A test process's folder and its session bus go with the process, whether
// it ends or is killed; without dbus-daemon on PATH it runs with no bus.
// Settings stay in memory, and a process that ends has the status of its
// tests (the toolkit's D-Bus thread does not end it when the bus goes).
TEST(HarnessProcess, LeavesNeitherItsFolderNorItsBusBehind) {
    struct Case {
        const char* name;
        bool bus_on_path;
        bool killed;
    };
    const Case cases[] = {{"ends", true, false}, {"killed", true, true}, {"no_bus", false, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The case name keeps the report, its ".log" and its ".end" file apart from those of the
        // other cases.
        const std::string report = guitest::temp_home() + "/report_" + c.name;
        std::vector<std::string> env;
        // The inherited PATH is left out because a replacement is added below, and two entries of
        // the same name would leave it open which one counts.
        for (char** e = environ; *e; ++e)
            if (std::strncmp(*e, "PATH=", 5) != 0) env.push_back(*e);
        env.push_back(c.bus_on_path ? std::string("PATH=") + std::getenv("PATH") : "PATH=/nonexistent");
        env.push_back("TQV_HARNESS_REPORT=" + report);
        std::vector<char*> envp;
        // These pointers refer to the strings inside env, so env must be complete by now and stay
        // unchanged until the spawn is done.
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        // The actions run in this order in the child: output goes to the log first, then the error
        // stream is made a copy of it.
        posix_spawn_file_actions_addopen(&fa, 1, (report + ".log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&fa, 1, 2);
        // A writable array, since argv takes non-const pointers. posix_spawn uses this path as it
        // is and does not search PATH, so the changed PATH cannot stop the child from starting.
        char arg0[] = TQV_HARNESS_CHILD;
        char* argv[] = {arg0, nullptr};
        pid_t pid = -1;
        const int rc = posix_spawn(&pid, arg0, &fa, nullptr, argv, envp.data());
        posix_spawn_file_actions_destroy(&fa);
        ASSERT_EQ(rc, 0);

        // The result is kept rather than asserted here, so that a child that never reports is
        // still killed and reaped before the test fails.
        const bool reported = testwait::until([&] { return std::filesystem::exists(report); }, 60s);
        std::istringstream lines(read_file(report));
        std::string home, bus, settings;
        std::getline(lines, home);
        std::getline(lines, bus);
        std::getline(lines, settings);
        // Must be read before the child dies: orphans get a new parent and would no longer be
        // found under this pid.
        const std::vector<pid_t> helpers = children_of(pid);  // Xvfb
        if (c.killed || !reported) {
            kill(pid, SIGKILL);
        } else {
            std::ofstream(report + ".end").put('\n');
        }
        int status = 0;
        waitpid(pid, &status, 0);
        if (c.killed || !reported) {
            for (pid_t helper : helpers) kill(helper, SIGTERM);  // left running by the kill
        }
        ASSERT_TRUE(reported) << read_file(report + ".log");

        EXPECT_TRUE(home.starts_with("/tmp/tqv-gui-")) << home;
        EXPECT_EQ(settings, "memory");
        if (c.bus_on_path && on_path("dbus-daemon")) {
            EXPECT_TRUE(bus.starts_with("unix:path=" + home + "/")) << bus;
        } else {
            EXPECT_EQ(bus, "disabled:");
        }
        if (c.killed) {
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
        } else {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << read_file(report + ".log");
        }
        // SIGKILL cannot be caught, so a killed process does no cleaning of its own and the folder
        // and bus can outlast it briefly. Hence the polling. The bus is recognised by the
        // configuration path among its arguments.
        EXPECT_TRUE(testwait::until([&] {
            return !std::filesystem::exists(home) && !process_with_argument(home + "/bus.conf");
        })) << home;
    }
}

}  // namespace
