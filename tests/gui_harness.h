// Test harness for windows: links a main() that runs the GoogleTest tests of
// the binary inside a real wxWidgets application on a private Xvfb screen.
//
// Before the first test it
//   - makes a temporary folder and points HOME and the XDG folders into it,
//   - starts the process's own D-Bus session bus in that folder (none, with
//     DBUS_SESSION_BUS_ADDRESS=disabled:, when dbus-daemon is not on PATH)
//     and keeps GSettings in memory, so that no test talks to the user's
//     session or depends on what the machine has installed,
//   - starts /usr/bin/Xvfb with -displayfd (a free display number, so runs in
//     parallel don't collide) and a 1280x1024x24 screen, or the size that
//     TQV_GUI_SCREEN gives (e.g. 1366x768), and sets DISPLAY,
//   - when TQV_GUI_WINDOW_MANAGER=openbox, starts the window manager openbox
//     on that screen (its output goes to openbox.log in the temporary folder)
//     and waits until it manages the screen; it keeps 30 pixels at the
//     bottom free (TQV_GUI_PANEL pixels when that is set, 0 for none), as a
//     desktop's panel does, so that the work area is smaller than the
//     screen. Without /usr/bin/openbox every test of the process is skipped
//     with a message saying so,
//   - sets G_DEBUG=fatal-criticals and GDK_BACKEND=x11,
//   - creates the wxApp (wxEntryStart), sends wxLog to stderr and installs a
//     wxWidgets assert handler that fails the running test instead of showing
//     a message box,
// and after the last test it cleans up wx and stops Xvfb by its pid. Once the
// process has ended, however it ended, a watcher stops the bus and removes
// the folder. Listing the tests (--gtest_list_tests) starts nothing.
//
// Without a window manager (the default) windows have no title bar, focus
// must be set explicitly, and the title-bar close is emulated with Close().
// A window manager maps, places and frames windows asynchronously: wait for
// what a test needs (run_until) rather than assuming it has happened.
//
// Dialogs that a handler opens:
//   - message boxes, file and folder choosers: answer them inside
//     wxTEST_DIALOG (<wx/testing.h>), e.g.
//       guitest::SeenMessage seen;
//       wxTEST_DIALOG(window->on_about(), guitest::ExpectMessage(wxID_OK, &seen));
//       wxTEST_DIALOG(window->on_browse_dir(), guitest::ExpectDirDialog("/tmp/x"));
//     Inside such a block every ShowModal is intercepted.
//   - the program's own modal dialogs: let them run for real and drive them
//     from a ticker with when_modal<T>(...), started before the handler.
//
// Screenshots: call screenshot_if_asked("name") while a window is shown; it
// saves one only when TQV_GUI_SCREENSHOT_DIR is set.
#pragma once

#include <wx/dialog.h>
#include <wx/dirdlg.h>
#include <wx/msgdlg.h>
#include <wx/testing.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class wxButton;
class wxCheckBox;
class wxFrame;
class wxMenu;

namespace guitest {

// Processes pending GUI events (and deferred calls) until pred() holds or
// the time-out passes; returns pred().
bool run_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Processes GUI events for the given time.
void run_for(std::chrono::milliseconds duration);

// Runs dialog.ShowModal(). A watchdog fails the test and ends the modal loop
// with wxID_ABORT if it still runs after the time-out.
int show_modal(wxDialog& dialog, std::chrono::milliseconds timeout = std::chrono::seconds(30));

// Calls func on the GUI thread every interval while a (modal) loop runs,
// until func returns true. Returns at once; the ticker deletes itself.
// No tick comes while func runs: a loop entered inside func (a menu, a modal
// dialog) gets no ticks. A wxUIActionSimulator handles the pending events
// when it is made, so make one only in the tick that sends input, never
// while an earlier click that opens such a loop is still waiting.
void every(std::chrono::milliseconds interval, std::function<bool()> func);

// A screenshot of the whole screen as a PNG (ImageMagick's import).
bool take_screenshot(const std::string& path);

// The temporary folder that is HOME for the tests.
const std::string& temp_home();

// The screen's size as WIDTHxHEIGHT, e.g. "1280x1024".
const std::string& screen_size();

// Whether a window manager runs on the screen (TQV_GUI_WINDOW_MANAGER).
bool window_manager_running();

// The height of the panel that the window manager keeps free at the bottom
// of the screen (0 without a window manager).
int panel_height();

// --- Answering dialogs inside wxTEST_DIALOG ---

// What a message box showed.
struct SeenMessage {
    std::string title;
    std::string message;
    long style = 0;
};

// Answers a wxMessageDialog (or wxMessageBox) with `answer` (wxID_OK,
// wxID_YES, wxID_NO, ...) and records its caption, text and style in *seen.
class ExpectMessage : public wxExpectModalBase<wxMessageDialog, ExpectMessage> {
public:
    explicit ExpectMessage(int answer, SeenMessage* seen = nullptr) : answer_(answer), seen_(seen) {}

protected:
    int OnInvoked(wxMessageDialog* dialog) const override;

private:
    int answer_;
    SeenMessage* seen_;
};

// What a folder chooser was opened with. (wxGTK's native chooser does not
// report the default path it was given: GetPath() is empty until a folder
// has been chosen.)
struct SeenDirDialog {
    std::string message;
    long style = 0;
};

// Answers a wxDirDialog: with wxID_OK (the default) the dialog's GetPath()
// becomes `path`, whether or not that folder exists; with another answer
// nothing is chosen. Records what it was opened with in *seen.
class ExpectDirDialog : public wxExpectModalBase<wxDirDialog, ExpectDirDialog> {
public:
    explicit ExpectDirDialog(std::string path, int answer = wxID_OK, SeenDirDialog* seen = nullptr)
        : path_(std::move(path)), answer_(answer), seen_(seen) {}

protected:
    int OnInvoked(wxDirDialog* dialog) const override;

private:
    std::string path_;
    int answer_;
    SeenDirDialog* seen_;
};

// --- Driving the program's own modal dialogs ---

// The innermost modal dialog running now, or null.
wxDialog* modal_dialog();

// Once a modal dialog of type T runs, calls func with it on the GUI thread,
// again every 20 ms until func returns true (func ends the dialog, e.g.
// with EndModal or a click). Call it before the code that opens the dialog;
// it returns at once. Fails the test when no such dialog has run and
// finished within the time-out.
void when_modal_dialog(const std::function<bool(wxDialog&)>& func,
                       std::chrono::milliseconds timeout = std::chrono::seconds(30));

template <class T>
void when_modal(std::function<bool(T&)> func, std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    when_modal_dialog(
        [func = std::move(func)](wxDialog& dialog) {
            T* typed = dynamic_cast<T*>(&dialog);
            return typed ? func(*typed) : false;
        },
        timeout);
}

// The first window of type T below root, depth first (nullptr if none).
template <class T>
T* find_first(wxWindow* root) {
    for (wxWindow* child : root->GetChildren()) {
        if (auto* typed = dynamic_cast<T*>(child)) return typed;
        if (T* found = find_first<T>(child)) return found;
    }
    return nullptr;
}

// --- Commands, clicks and focus ---

// Sends the menu command `id` to the frame as choosing the item does
// (nothing, and false, when the item is disabled or missing).
bool send_menu_command(wxFrame& frame, int id);

// The labels of a menu's items in order ("---" for a separator), as set
// (mnemonics and accelerators included).
std::vector<std::string> menu_labels(const wxMenu& menu);

// Clicks a button as the user does: nothing, and false, while it is disabled.
bool click(wxButton* button);

// Sets a check box as a click does (the value and its wxEVT_CHECKBOX):
// nothing, and false, while it is disabled.
bool set_checked(wxCheckBox* box, bool value);

// Gives the window the keyboard focus and processes events until it has it
// (so that the previous owner's focus-loss handlers have run); true when it
// has the focus.
bool move_focus(wxWindow* window);

// --- Screenshots ---

// Processes events briefly (so the screen is drawn) and saves a screenshot
// as $TQV_GUI_SCREENSHOT_DIR/<name>.png when that variable is set. Returns
// the file's path, or an empty text when none was asked for.
std::string screenshot_if_asked(const std::string& name);

// --- Time ---

// A UTC clock that stands still until the test moves it. Copies share the
// time; function() gives a callable for a window's clock seam.
class FakeUtcClock {
public:
    using time_point = std::chrono::system_clock::time_point;

    // 2026-01-01 00:00:00 UTC unless given.
    explicit FakeUtcClock(time_point start = utc(2026, 1, 1, 0, 0, 0));

    time_point now() const { return *now_; }
    void set(time_point when) { *now_ = when; }
    void advance(std::chrono::system_clock::duration by) { *now_ += by; }
    std::function<time_point()> function() const {
        return [now = now_] { return *now; };
    }

    // A UTC calendar time.
    static time_point utc(int year, unsigned month, unsigned day, int hour, int minute, int second);

private:
    std::shared_ptr<time_point> now_;
};

}  // namespace guitest
