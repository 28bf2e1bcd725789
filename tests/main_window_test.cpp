// The main window in a real wxWidgets application under Xvfb, from the
// harness's temporary HOME with fresh preferences.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/display.h>
#include <wx/frame.h>
#include <wx/menu.h>
#include <wx/scrolwin.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/tooltip.h>
#include <wx/weakref.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "app_support.h"
#include "gui_harness.h"
#include "main_window.h"
#include "main_window_log.h"
#include "main_window_text.h"
#include "osapi_fake_platform.h"
#include "osapi_directories.h"
#include "output_window.h"
#include "preferences.h"
#include "program_version.h"

namespace {

using namespace std::chrono_literals;

std::string text_of(wxTextCtrl* ctrl) { return ctrl->GetValue().utf8_string(); }

// A window without a tooltip gives an empty string, which lets the table of fields state "no
// tooltip" as "".
std::string tooltip_of(wxWindow* window) {
    wxToolTip* tip = window->GetToolTip();
    return tip ? tip->GetTip().utf8_string() : std::string();
}

// The lines of the status log (without the empty one after the last break).
std::vector<std::string> log_lines(wxTextCtrl* status) {
    std::vector<std::string> lines;
    const std::string text = text_of(status);
    std::string::size_type start = 0;
    // A line ends at its break, and text after the last break counts as one more line when it is
    // not empty: "a\nb" gives "a" and "b", "a\n" gives just "a".
    for (auto end = text.find('\n'); end != std::string::npos; end = text.find('\n', start)) {
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    if (start < text.size()) lines.push_back(text.substr(start));
    return lines;
}

using mwtest::line_colour;

// A labelled control that is not a member of the window, found by its label.
template <class T>
T* find_by_label(wxWindow* root, const std::string& label) {
    // Depth first: a child is tested before its own children, and the first match wins. Both the
    // type and the label must fit, since a static text and a button could carry the same words.
    // The root itself is not tested, and no match gives null.
    for (wxWindow* child : root->GetChildren()) {
        if (auto* typed = dynamic_cast<T*>(child); typed && child->GetLabel().utf8_string() == label) return typed;
        if (T* found = find_by_label<T>(child, label)) return found;
    }
    return nullptr;
}

// Unlike a fixture that builds its window in SetUp, this one leaves it to open(), so a test can
// first store preferences or install a fake platform that the constructor should see. A test may
// open and close several times. TearDown closes whatever is still open.
class MainWindowTest : public ::testing::Test {
protected:
    void SetUp() override { preferences::reset_for_tests(); }

    void TearDown() override {
        // The window goes before the reset, so nothing it does while closing can leave settings
        // behind for the next test.
        close();
        preferences::reset_for_tests();
    }

    TQV650RecorderDialog* open(main_window::Seams seams = {}) {
        // A clock handed in by the test is kept. Otherwise the log lines carry the fixture's fixed
        // time, 23:59:07, until a test moves it.
        if (!seams.utc_clock) seams.utc_clock = clock.function();
        window = new TQV650RecorderDialog(nullptr, std::move(seams));
        window->Show();
        // An EXPECT and not an ASSERT, because ASSERT macros return without a value and this
        // function has to return the window.
        EXPECT_TRUE(guitest::run_until([this] { return window->IsShownOnScreen(); }));
        return window;
    }

    void close() {
        // Makes a second call harmless: a test that closed its window, or never opened one, gets
        // through TearDown without another Destroy.
        if (!window) return;
        window->Destroy();
        window = nullptr;
        // Destroy only marks the window for deletion. The event loop has to run before it leaves
        // the list of top-level windows.
        EXPECT_TRUE(guitest::run_until([] { return wxTopLevelWindows.IsEmpty(); }));
    }

    guitest::FakeUtcClock clock{guitest::FakeUtcClock::utc(2026, 3, 4, 23, 59, 7)};
    TQV650RecorderDialog* window = nullptr;
};

TEST_F(MainWindowTest, StartsWithTheDefaultPreferences) {
    open();
    guitest::screenshot_if_asked("main_window_start");

    EXPECT_EQ(window->GetTitle().utf8_string(), "TQV650 Recorder " + program_version::program_version());
    // The default size, grown as far as GTK's controls need: everything shows
    // without scrolling, and where the window had to grow the log has no more
    // than its 120 pixels.
    EXPECT_GE(window->GetSize().x, 640);
    EXPECT_GE(window->GetSize().y, 720);
    wxScrolledWindow* boxes = guitest::find_first<wxScrolledWindow>(window);
    ASSERT_TRUE(boxes);
    // When the virtual size equals the visible size there is nothing to scroll. The layout settles
    // in the event loop, hence the wait.
    EXPECT_TRUE(guitest::run_until([&] { return boxes->GetVirtualSize() == boxes->GetClientSize(); }))
        << boxes->GetVirtualSize().y << " " << boxes->GetClientSize().y;
    // Depends on the fonts and theme in use: the exact log height is checked just where the
    // content forced the window to grow beyond 720 pixels.
    if (window->GetSize().y > 720) {
        EXPECT_EQ(window->status->GetSize().y, 120);
    }

    struct Field {
        wxTextCtrl* ctrl;
        std::string value;
        std::string tooltip;
    };
    const std::vector<Field> fields = {
        {window->destination_path_ctrl, ".", "Path to folder which will receive the I/Q recordings"},
        {window->current_config, "Recording HF1, Center: 1.1225 MHz, Bandwidth: 1.5 MHz, 16-bit, Linrad format.",
         "The current SDR configuration"},
        {window->start_ctrl, "06:00", "UTC time: HH:MM or HH:MM:SS"},
        {window->stop_ctrl, "08:00", "UTC time: HH:MM or HH:MM:SS"},
        {window->start2_ctrl, "", "UTC time: HH:MM or HH:MM:SS, leave empty if unused"},
        {window->stop2_ctrl, "", "UTC time: HH:MM or HH:MM:SS, leave empty if unused"},
        {window->toh_before_ctrl, "60", "Start recording this many seconds before the full hour"},
        {window->toh_after_ctrl, "120", "Stop recording this many seconds after the full hour"},
        {window->status2, "", ""},
    };
    // Values and tooltips are compared as whole strings, so a changed default or wording fails
    // here and the table has to change with it.
    for (const Field& f : fields) {
        EXPECT_EQ(text_of(f.ctrl), f.value);
        EXPECT_EQ(tooltip_of(f.ctrl), f.tooltip);
    }
    EXPECT_FALSE(window->current_config->IsEditable());
    EXPECT_FALSE(window->status->IsEditable());
    EXPECT_FALSE(window->status2->IsEditable());
    EXPECT_TRUE(window->status->IsMultiLine());
    EXPECT_TRUE(window->status2->IsSingleLine());
    EXPECT_GE(window->status->GetMinSize().GetHeight(), 120);

    struct Labelled {
        wxWindow* control;
        std::string label;
    };
    const std::vector<Labelled> labelled = {
        {window->btn_browse_dir, "Browse..."},
        {window->chk_subfolder, "Create new sub-folder for each recording session"},
        {window->config_settings, "Change SDR Configuration"},
        {window->chk_top_of_hour, "Top-Of-Hour Recording"},
        {window->btn_sched_en, "Enable Scheduler"},
        {window->btn_sched_dis, "Disable Scheduler"},
        {window->chk_schedule_repeat, "Repeat schedule every day"},
        {window->btn_record_en, "Start Recording"},
        {window->btn_record_dis, "Stop Recording"},
    };
    for (const Labelled& l : labelled) EXPECT_EQ(l.control->GetLabel().utf8_string(), l.label);
    EXPECT_EQ(tooltip_of(window->chk_top_of_hour), "Within the scheduled time, only record around each full hour");
    // These texts have no member in the window, so they can be reached only by searching its
    // children for the label.
    for (const char* label : {"Recording destination path", "Start Time 1 (UTC)", "Stop Time 1 (UTC)",
                              "Start Time 2 (UTC)", "Stop Time 2 (UTC)", "Seconds before", "Seconds after"}) {
        EXPECT_TRUE(find_by_label<wxStaticText>(window, label)) << label;
    }
    EXPECT_TRUE(find_by_label<wxButton>(window, "Close"));

    EXPECT_TRUE(window->chk_subfolder->GetValue());
    EXPECT_FALSE(window->chk_top_of_hour->GetValue());
    EXPECT_FALSE(window->chk_schedule_repeat->GetValue());

    // Idle: the seconds fields follow the unchecked top-of-hour box.
    EXPECT_TRUE(window->btn_record_en->IsEnabled());
    EXPECT_FALSE(window->btn_record_dis->IsEnabled());
    EXPECT_TRUE(window->btn_sched_en->IsEnabled());
    EXPECT_FALSE(window->btn_sched_dis->IsEnabled());
    EXPECT_TRUE(window->chk_top_of_hour->IsEnabled());
    EXPECT_FALSE(window->toh_before_ctrl->IsEnabled());
    EXPECT_FALSE(window->toh_after_ctrl->IsEnabled());

    // State and timers.
    EXPECT_FALSE(window->sequence->recording);
    EXPECT_FALSE(window->scheduler.schedule_enabled);
    EXPECT_TRUE(window->scheduler.schedule_windows.empty());
    EXPECT_EQ(window->timer_interval_ms, 10);
    EXPECT_FALSE(window->poll_packet_count_average);
    EXPECT_FALSE(window->sequence->tqv650_status);
    EXPECT_EQ(window->sequence->overflow_update_interval_minutes, 5);
    // No time is set for the overflow diagnosis before a recording, although its interval of 5
    // minutes is already known.
    EXPECT_FALSE(window->sequence->next_overflow_diag_time);
    ASSERT_TRUE(window->tqv650control);
    // The data timer waits for a recording.
    EXPECT_FALSE(window->timer_data_polling.IsRunning());
    // A one-shot timer fires once per start, so whatever wants the next status poll has to start
    // it again.
    EXPECT_TRUE(window->timer_status_polling.IsOneShot());
    EXPECT_EQ(window->timer_status_polling.GetInterval(), 1000);

    // One log line, in black, at the window clock's UTC time.
    EXPECT_EQ(log_lines(window->status), std::vector<std::string>{"[23:59:07 UTC] Ready."});
    EXPECT_EQ(line_colour(window->status, 0), wxColour(0, 0, 0));
}

TEST_F(MainWindowTest, StoredSchedulerAndDestinationSettingsAreLoadedAsTyped) {
    // Not a complete HH:MM, and "x" below is no number. Loading does not check them: the fields
    // show what is stored.
    preferences::set_pref("timer", "start", "6:5");
    preferences::set_pref("timer", "stop2", "23:59:59");
    preferences::set_pref("timer", "top_of_hour", true);
    preferences::set_pref("timer", "repeat", true);
    preferences::set_pref("timer", "top_of_hour_seconds_before", "x");
    preferences::set_pref("path", "output_path", "/data/iq recordings");
    preferences::set_pref("path", "create_sub_folder", false);
    // A whole number keeps one decimal in the summary ("12.0 MHz"), while 7.05 keeps its two.
    preferences::set_pref("adc", "center_freq_mhz", 12.0);
    preferences::set_pref("adc", "bandwidth_mhz", 7.05);
    preferences::set_pref("input", "signal_source", "HF1+2");
    preferences::set_pref("path", "file_format", "Winrad");
    open();

    EXPECT_EQ(text_of(window->start_ctrl), "6:5");
    EXPECT_EQ(text_of(window->stop2_ctrl), "23:59:59");
    EXPECT_EQ(text_of(window->toh_before_ctrl), "x");
    EXPECT_EQ(text_of(window->destination_path_ctrl), "/data/iq recordings");
    EXPECT_FALSE(window->chk_subfolder->GetValue());
    EXPECT_TRUE(window->chk_schedule_repeat->GetValue());
    EXPECT_TRUE(window->chk_top_of_hour->GetValue());
    // The seconds fields are enabled from the start here because the stored top-of-hour setting is
    // on. No click is needed for that.
    EXPECT_TRUE(window->toh_before_ctrl->IsEnabled());
    EXPECT_TRUE(window->toh_after_ctrl->IsEnabled());
    EXPECT_EQ(text_of(window->current_config),
              "Recording HF1+2, Center: 12.0 MHz, Bandwidth: 7.05 MHz, 16-bit, Winrad format.");

    // The summary follows the store only when it is rebuilt.
    preferences::set_pref("adc", "data_width", "24-bit");
    EXPECT_NE(text_of(window->current_config).find("16-bit"), std::string::npos);
    window->update_current_configuration();
    EXPECT_NE(text_of(window->current_config).find("24-bit"), std::string::npos);
}

// A stored destination with a null character would show (and be used and
// stored back) cut short at it: it is refused, and what the field shows is
// what is stored.
TEST_F(MainWindowTest, StoredDestinationWithANullCharacterFallsBackToTheDefault) {
    const std::string path = osapi_directories::get_preferences_path();
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    // The raw string keeps the escape as six characters in the file, and the JSON parser turns it
    // into the null character. The temporary stream is closed at the end of this statement, so the
    // file is complete before it is read.
    std::ofstream(path) << R"({"path": {"output_path": "/data/rec\u0000evil"}})";
    // Drops what is held in memory, so the next access reads the file just written.
    preferences::reset_for_tests();
    // The length is given because a plain C string would stop at the null: 9 characters of
    // "/data/rec", the null and 4 of "evil" make 14.
    ASSERT_EQ(preferences::get_pref_string("path", "output_path"), std::string("/data/rec\0evil", 14));
    open();
    guitest::screenshot_if_asked("main_window_destination_with_null");
    // The file has done its work once the window is open. Left in place, it would be read again
    // after the next reset.
    std::filesystem::remove(path);

    EXPECT_EQ(text_of(window->destination_path_ctrl), ".");
    // The store is mended together with the field, so the text on show and the folder in use
    // cannot differ.
    EXPECT_EQ(preferences::get_pref_string("path", "output_path"), ".");
    const auto lines = log_lines(window->status);
    ASSERT_GE(lines.size(), 2u);
    // The search starts at the bracket that closes the time stamp, so the message has to follow it
    // directly.
    EXPECT_NE(lines[0].find("] The stored destination folder holds a null character; using \".\" instead."),
              std::string::npos)
        << lines[0];
    EXPECT_EQ(line_colour(window->status, 0), wxColour(180, 120, 0));
    EXPECT_NE(lines.back().find("] Ready."), std::string::npos);
}

TEST_F(MainWindowTest, MenusOnLinuxAndElsewhere) {
    struct Case {
        std::string system;
        std::vector<std::string> help;
    };
    const std::vector<Case> cases = {
        {"Linux",
         {"Open &Manual", "Install App in Start Menu", "&Licenses", "&TQV650 Recorder Homepage",
          "&About TQV650 Recorder"}},
        {"Windows", {"Open &Manual", "&Licenses", "&TQV650 Recorder Homepage", "&About TQV650 Recorder"}},
        {"Darwin", {"Open &Manual", "&Licenses", "&TQV650 Recorder Homepage", "&About TQV650 Recorder"}},
    };
    for (const Case& c : cases) {
        osapi_test::FakePlatform platform;
        platform.system = c.system;
        // The scope has to be in place before open(), because the menus are built with the window.
        // Declared after the platform, it also ends before the platform is destroyed.
        osapi_test::PlatformScope scope(platform);
        open();
        wxMenuBar* bar = window->GetMenuBar();
        ASSERT_TRUE(bar);
        ASSERT_EQ(bar->GetMenuCount(), 2u);
        EXPECT_EQ(bar->GetMenuLabel(0).utf8_string(), "&File");
        EXPECT_EQ(bar->GetMenuLabel(1).utf8_string(), "&Help");
        EXPECT_EQ(guitest::menu_labels(*bar->GetMenu(0)),
                  (std::vector<std::string>{"&Advanced Configuration...", "&Diagnostic Options...", "---", "Exit"}));
        EXPECT_EQ(guitest::menu_labels(*bar->GetMenu(1)), c.help) << c.system;
        const std::vector<int> ids = {wxID_EDIT,         wxID_EXECUTE,     wxID_EXIT, wxID_HELP_CONTENTS,
                                      wxID_HELP_CONTEXT, wxID_PREFERENCES, wxID_ABOUT};
        // Covers the entries that exist on all three systems. The one that depends on the system
        // is checked by its own line below.
        for (int id : ids) EXPECT_TRUE(bar->FindItem(id)) << id;
        // Goes with the label list above: the item to install the app in the start menu is the one
        // entry that Linux has and the other two lack.
        EXPECT_EQ(bar->FindItem(wxID_HELP_PROCEDURES) != nullptr, c.system == "Linux");
        // Closed inside the loop, while the fake platform of this case is still in force.
        close();
    }
}

TEST_F(MainWindowTest, ExitAndCloseButtonCloseTheWindow) {
    for (int way = 0; way < 3; ++way) {
        open();
        // The weak reference turns null when the frame is deleted. The plain pointer would keep
        // its old value and could not show that the window is gone.
        wxWeakRef<wxFrame> ref(window);
        if (way == 0) {
            EXPECT_TRUE(guitest::send_menu_command(*window, wxID_EXIT));
        } else if (way == 1) {
            EXPECT_TRUE(guitest::click(find_by_label<wxButton>(window, "Close")));
        } else {
            window->Close();
        }
        EXPECT_TRUE(guitest::run_until([&] { return !ref; })) << way;
        // The window has already deleted itself. Without this, TearDown would call Destroy through
        // a dangling pointer.
        window = nullptr;
    }
}

TEST_F(MainWindowTest, EnabledStatesFollowTheState) {
    open();
    // Never touched by update_buttons.
    const std::vector<wxWindow*> always = {window->chk_subfolder, window->current_config, window->status,
                                           window->status2, find_by_label<wxButton>(window, "Close")};
    for (bool top_of_hour : {false, true}) {
        // SetValue sends no event, so the controls change only through the update_buttons call
        // below.
        window->chk_top_of_hour->SetValue(top_of_hour);
        for (int mask = 0; mask < 8; ++mask) {
            // Each bit of the mask is one flag. Mask 5, binary 101, means everything disabled and
            // the schedule on, with no recording. Eight masks for both states of the box give 16
            // combinations.
            const bool disable_all = mask & 1, recording = mask & 2, schedule_enabled = mask & 4;
            window->sequence->recording = recording;
            window->scheduler.schedule_enabled = schedule_enabled;
            window->update_buttons(disable_all);
            // The expected states come from the same function that holds the rules, so this test
            // covers how the result is applied to the controls, not whether the rules themselves
            // are right.
            const auto expected =
                main_window_text::control_states(disable_all, recording, schedule_enabled, top_of_hour);
            // Names the combination in each failure message. Without it a failure in the loop
            // would not tell which of the 16 it was.
            SCOPED_TRACE("disable_all=" + std::to_string(disable_all) + " recording=" + std::to_string(recording) +
                         " schedule=" + std::to_string(schedule_enabled) + " toh=" + std::to_string(top_of_hour));
            EXPECT_EQ(window->btn_record_en->IsEnabled(), expected.record_en);
            EXPECT_EQ(window->btn_record_dis->IsEnabled(), expected.record_dis);
            EXPECT_EQ(window->btn_sched_en->IsEnabled(), expected.sched_en);
            EXPECT_EQ(window->btn_sched_dis->IsEnabled(), expected.sched_dis);
            for (wxWindow* field :
                 std::vector<wxWindow*>{window->destination_path_ctrl, window->btn_browse_dir, window->config_settings,
                                        window->start_ctrl, window->stop_ctrl, window->start2_ctrl, window->stop2_ctrl,
                                        window->chk_schedule_repeat, window->chk_top_of_hour}) {
                EXPECT_EQ(field->IsEnabled(), expected.fields) << field->GetName();
            }
            EXPECT_EQ(window->toh_before_ctrl->IsEnabled(), expected.toh_fields);
            EXPECT_EQ(window->toh_after_ctrl->IsEnabled(), expected.toh_fields);
            for (wxWindow* w : always) {
                EXPECT_TRUE(w->IsEnabled());
            }
        }
    }
    // The flags were set by hand with no recording or schedule behind them, so they are put back
    // before the window is closed.
    window->sequence->recording = false;
    window->scheduler.schedule_enabled = false;
    window->update_buttons();
}

TEST_F(MainWindowTest, TopOfHourBoxSwitchesTheSecondsFieldsAtOnce) {
    open();
    // No call to update_buttons here: the box's own event has to switch the fields.
    ASSERT_TRUE(guitest::set_checked(window->chk_top_of_hour, true));
    EXPECT_TRUE(window->toh_before_ctrl->IsEnabled());
    EXPECT_TRUE(window->toh_after_ctrl->IsEnabled());
    guitest::screenshot_if_asked("main_window_top_of_hour");
    ASSERT_TRUE(guitest::set_checked(window->chk_top_of_hour, false));
    EXPECT_FALSE(window->toh_before_ctrl->IsEnabled());
    EXPECT_FALSE(window->toh_after_ctrl->IsEnabled());
}

TEST_F(MainWindowTest, LogLinesCarryTheirLevelsColour) {
    open();
    // Past midnight of the next day. The stamp shows the time of day alone, so the log goes from
    // 23:59:07 to 00:00:01.
    clock.set(guitest::FakeUtcClock::utc(2026, 3, 5, 0, 0, 1));
    window->log("Loss of data", "warning");
    window->log("Back to normal");
    window->log("Receiver gone", "error");
    // Another level is a caller's mistake: an assertion fails (the line is
    // still written, as info).
    static std::vector<std::string> assertions;
    const wxAssertHandler_t harness_handler =
        wxSetAssertHandler([](const wxString&, int, const wxString&, const wxString&, const wxString& msg) {
            assertions.push_back(msg.utf8_string());
        });
    window->log("odd level", "debug");
    // The harness's handler comes back right after the one call that is meant to fail, so any
    // later assertion is again handled as in the other tests.
    wxSetAssertHandler(harness_handler);
    EXPECT_EQ(assertions, (std::vector<std::string>{R"(log level "debug" is none of "info", "warning", "error")"}));
    guitest::screenshot_if_asked("main_window_log_colours");

    EXPECT_EQ(log_lines(window->status),
              (std::vector<std::string>{"[23:59:07 UTC] Ready.", "[00:00:01 UTC] Loss of data",
                                        "[00:00:01 UTC] Back to normal", "[00:00:01 UTC] Receiver gone",
                                        "[00:00:01 UTC] odd level"}));
    EXPECT_EQ(line_colour(window->status, 1), wxColour(180, 120, 0));
    EXPECT_EQ(line_colour(window->status, 2), wxColour(0, 0, 0));
    EXPECT_EQ(line_colour(window->status, 3), wxColour(200, 0, 0));
    EXPECT_EQ(line_colour(window->status, 4), wxColour(0, 0, 0));
}

TEST_F(MainWindowTest, LogKeepsTheNewestLines) {
    open();
    const long total = main_window_text::LOG_MAX_LINES + 5;
    window->status->Freeze();
    for (long i = 1; i < total; ++i) window->log("line " + std::to_string(i), i % 2 ? "warning" : "info");
    window->status->Thaw();
    // A flood is shown in one piece a moment later.
    const std::string last = "[23:59:07 UTC] line " + std::to_string(total - 1);
    // Waits for the newest line to show, since counting earlier could catch the log before the
    // flood is written out.
    ASSERT_TRUE(guitest::run_until([&] { return log_lines(window->status).back() == last; }));
    const auto lines = log_lines(window->status);
    ASSERT_EQ(static_cast<long>(lines.size()), main_window_text::LOG_MAX_LINES);
    EXPECT_EQ(lines.front(), "[23:59:07 UTC] line 5");
    EXPECT_EQ(lines.back(), "[23:59:07 UTC] line " + std::to_string(total - 1));
    EXPECT_EQ(line_colour(window->status, 0), wxColour(180, 120, 0));
    EXPECT_EQ(line_colour(window->status, 1), wxColour(0, 0, 0));
}

TEST_F(MainWindowTest, OnlyLogEventsOfTheControllerReachTheLog) {
    open();
    // The first argument selects the kind of event, and a "status" event must leave no line.
    window->gui_callback("status", "not for the log", "info");
    window->gui_callback("log", "for the log", "warning");
    EXPECT_EQ(log_lines(window->status),
              (std::vector<std::string>{"[23:59:07 UTC] Ready.", "[23:59:07 UTC] for the log"}));
    EXPECT_EQ(line_colour(window->status, 1), wxColour(180, 120, 0));

    // The controller's own lines come through the callback it was built with.
    preferences::set_pref("input", "signal_source", "HF7");
    EXPECT_FALSE(window->tqv650control->prepare());
    const auto lines = log_lines(window->status);
    // At least one line is required after the two above, and more are allowed, because only the
    // first new one is looked at.
    ASSERT_GT(lines.size(), 2u);
    EXPECT_NE(lines[2].find("signal_source"), std::string::npos) << lines[2];
    EXPECT_EQ(line_colour(window->status, 2), wxColour(200, 0, 0));
}

TEST_F(MainWindowTest, ControlFactorySeamBuildsTheController) {
    int built = 0;
    main_window::Seams seams;
    // The factory receives the window's log callback and has to pass it on, or the controller's
    // messages would not reach the log. The counter is captured by reference and outlives the
    // window's construction.
    seams.make_control = [&built](TQV650Control::GuiCallback callback) {
        ++built;
        return std::make_unique<TQV650Control>(std::move(callback));
    };
    open(std::move(seams));
    EXPECT_EQ(built, 1);
}

// The sleep inhibition and priority calls, seen through a platform that
// records them (Windows: execution state and priority class).
TEST_F(MainWindowTest, PowerStateFollowsRecordingAndScheduler) {
    osapi_test::FakePlatform platform;
    platform.system = "Windows";
    osapi_test::PlatformScope scope(platform);
    open();
    // The expected calls are spelled out as text, with the arguments formatted by the platform's
    // own hex helper, so they match its records character for character.
    const std::string off = "SetThreadExecutionState(" + osapi_test::FakePlatform::hex(0x80000000u) + ")";
    const std::string on = "SetThreadExecutionState(" + osapi_test::FakePlatform::hex(0x80000041u) + ")";
    const std::string normal = "SetPriorityClass(" + osapi_test::FakePlatform::hex(0x20) + ")";
    const std::string high = "SetPriorityClass(" + osapi_test::FakePlatform::hex(0x80) + ")";
    // The constructor already sets the power state once, for an idle window.
    EXPECT_EQ(platform.calls, (std::vector<std::string>{off, normal}));

    struct Case {
        bool recording, schedule_enabled;
        std::vector<std::string> calls;
    };
    // Either flag alone is enough to keep the machine awake at high priority. Both have to be off
    // before the normal state returns.
    const std::vector<Case> cases = {{true, false, {on, high}},
                                     {true, false, {on, high}},  // repeated: both calls again
                                     {false, true, {on, high}},
                                     {true, true, {on, high}},
                                     {false, false, {off, normal}}};
    for (const Case& c : cases) {
        // Forgets the calls of the case before, so the comparison sees those of this update alone.
        platform.calls.clear();
        window->sequence->recording = c.recording;
        window->scheduler.schedule_enabled = c.schedule_enabled;
        window->update_hibernation_setting();
        EXPECT_EQ(platform.calls, c.calls) << c.recording << c.schedule_enabled;
    }
}

TEST_F(MainWindowTest, APriorityFailureIsAWarningNotAnException) {
    struct FailingPlatform : osapi_test::FakePlatform {
        // Stands for a system that refuses the change. Everything else behaves as in the base
        // class.
        void set_nice(int) override { throw std::runtime_error("setpriority: no such process"); }
    } platform;
    platform.system = "Linux";
    osapi_test::PlatformScope scope(platform);
    open();  // the constructor's own call fails the same way
    window->sequence->recording = true;
    EXPECT_NO_THROW(window->update_hibernation_setting());
    const auto lines = log_lines(window->status);
    // One warning from the constructor, then "Ready.", then a second warning from the explicit
    // call. The failure stops neither the construction nor the update.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "[23:59:07 UTC] Process priority could not be set: setpriority: no such process");
    EXPECT_EQ(lines[1], "[23:59:07 UTC] Ready.");
    EXPECT_EQ(line_colour(window->status, 2), wxColour(180, 120, 0));
    window->sequence->recording = false;
}

TEST_F(MainWindowTest, StoredGeometryIsUsedWhenADisplayHoldsIt) {
    // Stored as a two-element array, width and height. The position below has the same form, x and
    // y.
    preferences::set_pref("gui", "size", nlohmann::ordered_json::array({760, 820}));
    preferences::set_pref("gui", "pos", nlohmann::ordered_json::array({40, 30}));
    open();
    EXPECT_EQ(window->GetSize(), wxSize(760, 820));
    // The window manager places the window some time after it is shown, so the position is waited
    // for.
    EXPECT_TRUE(guitest::run_until([this] { return window->GetPosition() == wxPoint(40, 30); }))
        << window->GetPosition().x << "," << window->GetPosition().y;
    close();

    // A position on no display (a monitor that is gone): the window system
    // places the window instead.
    preferences::set_pref("gui", "pos", nlohmann::ordered_json::array({-20000, 30000}));
    open();
    // GetFromWindow gives wxNOT_FOUND for a window that lies on no display, so this shows that it
    // can be reached by the user.
    EXPECT_NE(wxDisplay::GetFromWindow(window), wxNOT_FOUND);
    EXPECT_NE(window->GetPosition(), wxPoint(-20000, 30000));
}

// A stored size that is no window, or too small for the content, opens as
// the default does; one larger than the screen, at the size of the work
// area; a window at a stored place that would reach out of the work area
// is moved into it.
TEST_F(MainWindowTest, StoredGeometryOutsideTheScreenOrTooSmallIsMended) {
    // The default size depends on what the controls need under the current theme, so it is
    // measured with no geometry stored and not written down as a number.
    open();
    const wxSize as_default = window->GetSize();
    const wxRect area = wxDisplay(0u).GetClientArea();
    close();
    struct Case {
        std::vector<int> size;
        std::vector<int> pos;  // empty: none stored
        wxSize expected;
    } cases[] = {
        {{-100, -100}, {}, as_default},
        {{0, 500}, {}, as_default},
        {{85, 25}, {}, as_default},
        {{5000, 4000}, {}, area.GetSize()},
        {{760, 820}, {area.GetRight() - 100, area.GetBottom() - 100}, wxSize(760, 820)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.size) + " at " + testing::PrintToString(c.pos));
        preferences::set_pref("gui", "size", nlohmann::ordered_json(c.size));
        // A default-built JSON value is null and stands for "none stored". Writing it also clears
        // the position a case before may have left.
        preferences::set_pref("gui", "pos", c.pos.empty() ? nlohmann::ordered_json() : nlohmann::ordered_json(c.pos));
        open();
        EXPECT_EQ(window->GetSize(), c.expected);
        // The whole window has to be inside the work area, not just its corner. Moving may take a
        // few turns of the event loop.
        EXPECT_TRUE(guitest::run_until([&] { return area.Contains(window->GetRect()); }))
            << window->GetPosition().x << "," << window->GetPosition().y;
        close();
    }
}

TEST_F(MainWindowTest, AFailingHandlerIsReportedAndTheWindowGoesOn) {
    open();
    // wxWidgets asks the handler bound last first, and without Skip() the event ends there. The
    // window's own Browse handler therefore does not run and no folder dialog blocks the test.
    window->btn_browse_dir->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) {
        window->run_guarded("Browse", [] { throw std::runtime_error("no folder chooser"); });
    });
    ASSERT_TRUE(guitest::click(window->btn_browse_dir));
    auto lines = log_lines(window->status);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1], "[23:59:07 UTC] Browse failed: no folder chooser");
    EXPECT_EQ(line_colour(window->status, 1), wxColour(200, 0, 0));

    // What escapes to the application object is reported the same way.
    try {
        throw std::logic_error("handler bug");
    } catch (...) {
        // Called inside the catch block, where the exception is still the current one, as it is
        // when a handler's exception reaches the application object.
        app_support::report_exception_in_main_loop();
    }
    lines = log_lines(window->status);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[2], "[23:59:07 UTC] Unhandled exception: handler bug");
    EXPECT_EQ(app_support::main_window(), window);

    // The window still works.
    ASSERT_TRUE(guitest::set_checked(window->chk_top_of_hour, true));
    EXPECT_TRUE(window->toh_before_ctrl->IsEnabled());
}

TEST_F(MainWindowTest, DeferredCallsRunLaterAndNeverAfterTheWindowIsGone) {
    open();
    int ran = 0;
    window->defer(20ms, [&ran] { ++ran; });
    // Nothing runs inside defer() itself. The call needs the event loop, which does not turn
    // before the next line.
    EXPECT_EQ(ran, 0);
    EXPECT_TRUE(guitest::run_until([&] { return ran == 1; }));

    // A deferred call that throws is reported like a handler.
    window->defer(
        1ms, [] { throw std::runtime_error("step failed"); }, "Recording start");
    // Two lines: "Ready." and the report. The third argument of defer() gives the report its
    // opening words.
    EXPECT_TRUE(guitest::run_until([this] { return log_lines(window->status).size() == 2; }));
    EXPECT_EQ(log_lines(window->status).back(), "[23:59:07 UTC] Recording start failed: step failed");

    // A call that defers the next one, then the window goes before the next.
    window->defer(1ms, [&ran, this] {
        // Deferred from within a deferred call, so it is still waiting when the window is closed
        // below. If it ran all the same, the counter would jump to 100.
        window->defer(50ms, [&ran] { ran = 100; });
        ++ran;
    });
    EXPECT_TRUE(guitest::run_until([&] { return ran == 2; }));
    close();
    // Longer than the 50 ms of the waiting call, so a call that survived the window would have
    // come due by now.
    guitest::run_for(200ms);
    EXPECT_EQ(ran, 2);
}

TEST(OutputWindow, CompleteUtf8Prefix) {
    // The number is how many bytes can be shown now. A character cut off at the end is held back:
    // "a\xc2" gives 1, because \xc2 needs a second byte, and three bytes of a four-byte character
    // give 0.
    const std::vector<std::pair<std::string, std::size_t>> cases = {
        {"", 0},         {"abc", 3},           {"a\xc2", 1},        {"a\xc2\xb0", 3},
        {"\xe2\x80", 0}, {"x\xe2\x80\xa6", 4}, {"\xf0\x9f\x98", 0}, {"\xf0\x9f\x98\x80", 4},
    };
    for (const auto& [bytes, length] : cases) EXPECT_EQ(output_window::complete_utf8_prefix(bytes), length) << bytes;
}

// What the window shows of what is written: the same whether the bytes come
// in one piece or one by one.
TEST(OutputWindow, ShowsTextAsATerminalWould) {
    // Three bytes over the limit: the text breaks after MAX_LINE_BYTES and the remaining "aaa"
    // starts a line of its own.
    const std::string long_line(output_window::MAX_LINE_BYTES + 3, 'a');
    // One byte short of the limit. A two-byte character that follows would be split by a strict
    // cut, so it is finished first and the line grows to MAX_LINE_BYTES + 1 before the break.
    const std::string almost_full(output_window::MAX_LINE_BYTES - 1, 'a');
    const std::vector<std::pair<std::string, std::string>> cases = {
        // SoapySDR's default logger: colours around errors and warnings.
        {"\x1b[1m\x1b[31m[ERROR] TQV650: acquisition stopped\x1b[0m\n", "[ERROR] TQV650: acquisition stopped\n"},
        {"\x1b[32m[NOTICE] x\x1b[0m\n[INFO] y\n", "[NOTICE] x\n[INFO] y\n"},
        // Its stream-status level writes no line break: loss reports end
        // their lines, once.
        {"TQV650: 10880 frames lostTQV650: 5440 frames lost\x1b[1m\x1b[33m[WARNING] w\x1b[0m\n",
         "TQV650: 10880 frames lost\nTQV650: 5440 frames lost\n[WARNING] w\n"},
        {"TQV650: 7 frames lost\nTQV650: 8 frames lost\r\n", "TQV650: 7 frames lost\nTQV650: 8 frames lost\n"},
        {"\x1b[33m[WARNING] TQV650: 7 frames lost\x1b[0m\n", "[WARNING] TQV650: 7 frames lost\n"},
        {"TQV650: frames lostx 12 frames lostx\n", "TQV650: frames lostx 12 frames lostx\n"},
        // Line ends and control characters.
        {"a\r\nb\rc\n\n", "a\nb\nc\n\n"},
        {"a\x07"
         "b\tc\x7f\x08\n",
         "ab\tc\n"},
        // Other escape sequences: a title (ended by BEL or ESC \), charset
        // and keypad switches, a cursor move.
        {"\x1b]0;title\x07t\x1b]2;x\x1b\\u\x1b(Bv\x1b=w\x1b[2;5Hx\n", "tuvwx\n"},
        // Text in a broken-off sequence stays.
        {"\x1b[12\nz\n", "\nz\n"},
        {"25.0\xc2\xb0"
         "C \xe2\x80\xa6\n",
         "25.0\xc2\xb0"
         "C \xe2\x80\xa6\n"},
        // Long lines are broken, never inside a character.
        {long_line + "\n", std::string(output_window::MAX_LINE_BYTES, 'a') + "\naaa\n"},
        {almost_full + "\xc2\xb0"
                       "b",
         almost_full + "\xc2\xb0\nb"},
    };
    for (const auto& [bytes, shown] : cases) {
        std::string whole;
        // A fresh object for each text, so no half-read sequence from the case before can affect
        // this one.
        output_window::TerminalText().feed(bytes, whole);
        EXPECT_EQ(whole, shown) << bytes;
        std::string piecewise;
        output_window::TerminalText terminal;
        // Sequences, characters and "\r\n" pairs are now split between calls, so the object has to
        // remember where it was. A "\r" and the "\n" that comes one call later must still give a
        // single line end.
        for (const char c : bytes) terminal.feed(std::string_view(&c, 1), piecewise);
        EXPECT_EQ(piecewise, shown) << bytes;
    }
}

TEST(OutputWindow, TextStillInThePipeAtTheEndReachesTheOriginalStream) {
    // Standard error goes to a file for this test; more text than one read
    // takes is still in the pipe when the redirection ends.
    char path[] = "/tmp/tqv_output_window_XXXXXX";
    // mkstemp writes the final name over the X's, so the path has to be a writable array.
    const int file = mkstemp(path);
    ASSERT_GE(file, 0);
    // Text still buffered would otherwise end up in the test's file.
    std::fflush(stderr);
    // Keeps the real standard error open, so it can be put back after the test.
    const int saved_err = dup(2);
    ASSERT_EQ(dup2(file, 2), 2);
    std::string text;
    // Stops just past 60000 bytes. That fits the 65536 bytes a Linux pipe holds by default, so the
    // writes do not have to wait for a reader.
    for (int i = 0; text.size() < 60000; ++i) text += "line " + std::to_string(i) + "\n";
    {
        // The block ends the redirection: its destructor has to pass on what is left in the pipe
        // before the file is read. The cast gives the lambda the pointer type that a bare nullptr
        // lacks.
        output_window::OutputRedirect redirect([] { return static_cast<wxWindow*>(nullptr); });
        for (std::size_t done = 0; done < text.size();) {
            // write may take fewer bytes than offered, so the loop goes on from where it stopped.
            const ssize_t n = ::write(2, text.data() + done, text.size() - done);
            ASSERT_GT(n, 0);
            done += static_cast<std::size_t>(n);
        }
    }
    // After the redirection has ended, since that one works on the same descriptor and took the
    // file for its original stream.
    dup2(saved_err, 2);
    close(saved_err);
    close(file);
    std::ifstream in(path, std::ios::binary);
    const std::string written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::remove(path);
    EXPECT_EQ(written.size(), text.size());
    // Compared as a plain truth value, because EXPECT_EQ would print both 60 kB strings on a
    // failure.
    EXPECT_TRUE(written == text);
}

TEST_F(MainWindowTest, OutputWindowShowsStandardStreamsBesideTheMainWindow) {
    open();
    // The main window is asked for through a function, so the redirection does not hold a pointer
    // that would dangle once the window is closed.
    auto redirect = std::make_unique<output_window::OutputRedirect>(
        [] { return static_cast<wxWindow*>(app_support::main_window()); });
    // Setting up the redirection opens nothing. The window appears with the first text.
    EXPECT_FALSE(redirect->window());
    const std::string out = "to standard output\n";
    const std::string err =
        "SoapySDR WARNING: 25.0\xc2\xb0"
        "C\n";
    // Written straight to the descriptors, below the C and C++ streams, as a library with its own
    // output would reach them.
    ASSERT_EQ(::write(1, out.data(), out.size()), static_cast<ssize_t>(out.size()));
    ASSERT_EQ(::write(2, err.data(), err.size()), static_cast<ssize_t>(err.size()));
    // The order in which the two streams arrive is not fixed, so the wait asks for a piece of
    // each.
    ASSERT_TRUE(guitest::run_until([&] {
        return redirect->text() && text_of(redirect->text()).find("C\n") != std::string::npos &&
               text_of(redirect->text()).find("output") != std::string::npos;
    }));
    EXPECT_NE(text_of(redirect->text())
                  .find("25.0\xc2\xb0"
                        "C"),
              std::string::npos);
    // As a child of the main window it is destroyed along with it, which the end of this test
    // relies on.
    EXPECT_EQ(redirect->window()->GetParent(), window);
    guitest::screenshot_if_asked("output_window");

    // A flood: the window keeps the newest lines, shown without colours.
    const long total = output_window::MAX_LINES * 2 + 123;
    std::string flood;
    for (long i = 0; i < total; ++i) flood += "\x1b[1m\x1b[31m[ERROR] line " + std::to_string(i) + "\x1b[0m\n";
    for (std::size_t done = 0; done < flood.size();) {
        const ssize_t n = ::write(2, flood.data() + done, flood.size() - done);
        ASSERT_GT(n, 0);
        done += static_cast<std::size_t>(n);
    }
    const std::string last = "[ERROR] line " + std::to_string(total - 1) + "\n";
    // The limit is raised to 60 seconds because this much text takes the window a while.
    ASSERT_TRUE(guitest::run_until([&] { return text_of(redirect->text()).ends_with(last); }, 60s));
    const std::string shown = text_of(redirect->text());
    // The lines kept are numbered from total - MAX_LINES to total - 1, which is MAX_LINES lines.
    // The text from before the flood is gone as well.
    EXPECT_TRUE(shown.starts_with("[ERROR] line " + std::to_string(total - output_window::MAX_LINES) + "\n"))
        << shown.substr(0, 100);
    EXPECT_EQ(std::count(shown.begin(), shown.end(), '\n'), output_window::MAX_LINES);
    // The colour sequences around each line must have been removed and not shown as characters.
    EXPECT_EQ(shown.find('\x1b'), std::string::npos);

    // The output window goes with the main window: nothing keeps the program.
    close();
    // The redirection itself lives on. It has to notice that its window was deleted from outside
    // and report none.
    EXPECT_FALSE(redirect->window());
    // Text without a main window reaches only the original streams.
    ASSERT_EQ(::write(2, err.data(), err.size()), static_cast<ssize_t>(err.size()));
    // Gives the event loop time to open a window by mistake before the two checks that none
    // exists.
    guitest::run_for(100ms);
    EXPECT_FALSE(redirect->window());
    EXPECT_TRUE(wxTopLevelWindows.IsEmpty());
    // Ends the redirection here, so the standard streams are restored before TearDown runs.
    redirect.reset();
}

}  // namespace
