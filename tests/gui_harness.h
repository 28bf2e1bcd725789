// Test harness for windows: links a main() that runs the GoogleTest tests of
// the binary inside a real wxWidgets application on a private Xvfb screen.
//
// Before the first test it
//   - makes a temporary folder and points HOME and the XDG folders into it,
//   - starts /usr/bin/Xvfb with -displayfd (a free display number, so runs in
//     parallel don't collide) and a 1280x1024x24 screen, and sets DISPLAY,
//   - sets G_DEBUG=fatal-criticals and GDK_BACKEND=x11,
//   - creates the wxApp (wxEntryStart), sends wxLog to stderr and installs a
//     wxWidgets assert handler that fails the running test instead of showing
//     a message box,
// and after the last test it cleans up wx, stops Xvfb by its pid and removes
// the folder. Listing the tests (--gtest_list_tests) starts nothing.
//
// There is no window manager: windows have no title bar, focus must be set
// explicitly, and the title-bar close is emulated with Close().
#pragma once

#include <wx/dialog.h>

#include <chrono>
#include <functional>
#include <string>

namespace guitest {

// Processes pending GUI events (and deferred calls) until pred() holds or
// the time-out passes; returns pred().
bool run_until(const std::function<bool()>& pred,
               std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Processes GUI events for the given time.
void run_for(std::chrono::milliseconds duration);

// Runs dialog.ShowModal(). A watchdog fails the test and ends the modal loop
// with wxID_ABORT if it still runs after the time-out.
int show_modal(wxDialog& dialog, std::chrono::milliseconds timeout = std::chrono::seconds(30));

// Calls func on the GUI thread every interval while a (modal) loop runs,
// until func returns true. Returns at once; the ticker deletes itself.
void every(std::chrono::milliseconds interval, std::function<bool()> func);

// A screenshot of the whole screen as a PNG (ImageMagick's import).
bool take_screenshot(const std::string& path);

// The temporary folder that is HOME for the tests.
const std::string& temp_home();

}  // namespace guitest
