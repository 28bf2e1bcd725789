// The main window's commands under Xvfb: the three settings dialogs opened
// from the window, the Help menu through a recording platform, and the
// destination folder's Browse button.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/menu.h>
#include <wx/modalhook.h>
#include <wx/msgdlg.h>
#include <wx/textctrl.h>

#include <filesystem>
#include <fstream>
#include <cstdlib>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "advanced_config_dialog.h"
#include "diagnostic_options_dialog.h"
#include "dialog_test_support.h"
#include "gui_harness.h"
#include "help_commands.h"
#include "main_window.h"
#include "osapi_fake_platform.h"
#include "preferences.h"
#include "program_version.h"
#include "recorder_config_dialog.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using dialogtest::modal_dialog;
using dialogtest::ModalAnswers;
using dialogtest::press;
using dialogtest::utf8;
using Box = ModalAnswers::Box;

// Gives each test a real, visible main window on reset preferences. Menu commands and button
// presses run inside the test's own call, so whatever has to answer a modal dialog must be set up
// before the command that opens it.
class WindowCommandsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Comes before the window is built, so that nothing an earlier test stored can show in it.
        preferences::reset_for_tests();
        window = new TQV650RecorderDialog(nullptr);
        window->Show();
        // When this fails, the test body is skipped but TearDown still runs; the window is already
        // set by then.
        ASSERT_TRUE(guitest::run_until([this] { return window->IsShownOnScreen(); }));
    }
    void TearDown() override {
        // Destroy() only schedules a top-level window for deletion. The event loop has to run
        // until the list of top-level windows is empty, or the old window would reach into the
        // next test.
        window->Destroy();
        EXPECT_TRUE(guitest::run_until([] { return wxTopLevelWindows.IsEmpty(); }));
        preferences::reset_for_tests();
    }

    // Chooses a menu item as the user does; false when it is missing or
    // disabled.
    bool choose(int id) {
        // FindItem() searches the submenus too, so a test needs the id only, not the menu that
        // holds it.
        wxMenuItem* item = window->GetMenuBar()->FindItem(id);
        if (!item || !item->IsEnabled()) return false;
        wxCommandEvent event(wxEVT_MENU, id);
        event.SetEventObject(window);
        // The handler runs before this returns. If it shows a modal dialog, the call stays here
        // until that dialog is ended.
        window->ProcessWindowEvent(event);
        return true;
    }

    // Once a modal dialog of type T shows, calls act with it (act ends it).
    template <class T>
    void when_shown(std::function<void(T&)> act) {
        // A poll is needed because the caller is about to block in the modal loop; the callback
        // then runs from within that loop. It returns false while no dialog of type T is up and
        // true once act has been called.
        guitest::every(20ms, [act = std::move(act)] {
            T* dialog = modal_dialog<T>();
            if (!dialog) return false;
            act(*dialog);
            return true;
        });
    }

    std::string summary() const { return utf8(window->current_config->GetValue()); }

    // Deleted by wx after the Destroy() in TearDown, so no test may delete it.
    TQV650RecorderDialog* window = nullptr;
};

// Each settings dialog, opened from its menu item or button, saved or
// cancelled: what it stores and whether the summary is rebuilt. The stored
// signal source is changed behind the window's back first, so a rebuilt
// summary shows it.
TEST_F(WindowCommandsTest, SettingsDialogsStoreTheirValuesAndTheSummaryFollowsOnlyASave) {
    // For each case the loop below calls arm, open and check in this order; rebuilt tells which of
    // two summaries must show after open returns.
    struct Case {
        const char* name;
        std::function<void()> open;
        std::function<void()> arm;  // acts on the dialog once it shows
        bool rebuilt;
        std::function<void()> check;
    };
    // The order matters, since preferences are reset once for the test and not for each case: the
    // cancelled advanced case expects an empty task list and so precedes the saved one, and the
    // cancelled diagnostic case finds the flag that the saved one stored.
    const Case cases[] = {
        {"advanced, cancelled", [&] { EXPECT_TRUE(choose(wxID_EDIT)); },
         [&] {
             when_shown<AdvancedConfigDialog>([](AdvancedConfigDialog& d) {
                 d.pre_tasks->ChangeValue("never stored");
                 press(&d, wxID_CANCEL);
             });
         },
         false, [] { EXPECT_EQ(preferences::get_pref("tasks_pre", "task_list"), preferences::Value::array()); }},
        {"advanced, saved", [&] { EXPECT_TRUE(choose(wxID_EDIT)); },
         [&] {
             when_shown<AdvancedConfigDialog>([](AdvancedConfigDialog& d) {
                 dialogtest::screenshot("main_window_advanced_config");
                 // Pins how the text is split into tasks: the empty line and the final line break
                 // give no entry, while the line of two spaces is kept as it is, so three tasks
                 // are stored.
                 d.pre_tasks->ChangeValue("cmdA\n\n  \ncmdB\n");
                 // The spaces around the digit must not matter: the value is stored as the number
                 // 7, not as text.
                 d.minutes_before->ChangeValue(" 7 ");
                 d.chk_manual_post->SetValue(true);
                 press(&d, wxID_OK);
             });
         },
         true,
         [] {
             EXPECT_EQ(preferences::get_pref("tasks_pre", "task_list"),
                       preferences::Value(std::vector<std::string>{"cmdA", "  ", "cmdB"}));
             EXPECT_EQ(preferences::get_pref("tasks_pre", "time_before_minutes"), preferences::Value(7));
             EXPECT_EQ(preferences::get_pref("tasks_post", "enable_manual"), preferences::Value(true));
         }},
        {"diagnostic, saved", [&] { EXPECT_TRUE(choose(wxID_EXECUTE)); },
         [&] {
             when_shown<DiagOptionDialog>([](DiagOptionDialog& d) {
                 dialogtest::screenshot("main_window_diagnostic_options");
                 d.chk_show_overflow->SetValue(true);
                 press(&d, wxID_OK);
             });
         },
         false, [] { EXPECT_EQ(preferences::get_pref("diag", "show_overflow_count"), preferences::Value(true)); }},
        {"diagnostic, cancelled", [&] { EXPECT_TRUE(choose(wxID_EXECUTE)); },
         [&] {
             when_shown<DiagOptionDialog>([](DiagOptionDialog& d) {
                 EXPECT_TRUE(d.chk_show_overflow->GetValue());  // the stored state
                 // Changes the box before closing, so that a close which stored the dialog's state
                 // would show up as false in the check below.
                 d.chk_show_overflow->SetValue(false);
                 d.Close();  // the title-bar close
             });
         },
         false, [] { EXPECT_EQ(preferences::get_pref("diag", "show_overflow_count"), preferences::Value(true)); }},
        {"SDR configuration, cancelled", [&] { press(window->config_settings); },
         [&] { when_shown<RecorderConfigDialog>([](RecorderConfigDialog& d) { press(&d, wxID_CANCEL); }); }, false,
         [] {}},
        {"SDR configuration, saved", [&] { press(window->config_settings); },
         [&] { when_shown<RecorderConfigDialog>([](RecorderConfigDialog& d) { press(&d, wxID_OK); }); }, true, [] {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        window->update_current_configuration();
        const std::string before = summary();
        // Switches to whichever of the two sources is not stored now, so that the summary has
        // something new to show in each case, whatever the case before it left.
        const bool hf2 = preferences::get_pref_string("input", "signal_source") == "HF2";
        preferences::set_pref("input", "signal_source", hf2 ? "VHF" : "HF2");
        window->update_current_configuration();
        const std::string fresh = summary();
        // Puts the old text back although the new source is already stored. From here on the
        // window shows the new source only if something rebuilds the summary.
        window->current_config->ChangeValue(before);
        // With equal texts the comparison after the dialog could not tell a rebuilt summary from
        // an untouched one, so the test stops here.
        ASSERT_NE(before, fresh);

        // Must precede open(), which returns only after the dialog has ended.
        c.arm();
        c.open();
        // The fresh text was taken before the dialog stored anything. A saved case therefore also
        // relies on the dialog's own values not altering the summary; a setting that shows there
        // would need a new expected text.
        EXPECT_EQ(summary(), c.rebuilt ? fresh : before);
        c.check();
        // A modal dialog disables the other windows while it is up; the main window must be usable
        // again afterwards.
        EXPECT_TRUE(window->IsEnabled());
    }
}

TEST_F(WindowCommandsTest, HelpItemsOpenTheBundledFilesAndTellWhenNothingOpensThem) {
    // Declared before the scope that refers to it, so that it is destroyed after that scope.
    osapi_test::FakePlatform platform;
    platform.executable = "/opt/tqv650/tqv650recorder";
    osapi_test::PlatformScope scope(platform);
    ModalAnswers answers;
    const std::string manual = "/opt/tqv650/resources/tqv650recorder.html";
    const std::string licence = "/opt/tqv650/resources/license.txt";
    // The ids are stock wx ones used for this menu's own items, so their names do not tell what
    // opens: wxID_PREFERENCES is expected to open the manual, just as wxID_HELP_CONTENTS does.
    struct Item {
        int id;
        std::string opened;
    } items[] = {{wxID_HELP_CONTENTS, manual}, {wxID_HELP_CONTEXT, licence}, {wxID_PREFERENCES, manual}};

    for (const Item& item : items) EXPECT_TRUE(choose(item.id));
    std::vector<std::string> expected;
    for (const Item& item : items) expected.push_back("spawn(xdg-open|" + item.opened + ")");
    // Comparing the whole list also fixes the order and rules out extra calls: three items give
    // exactly three spawns.
    EXPECT_EQ(platform.calls, expected);
    EXPECT_TRUE(answers.boxes.empty());

    platform.start_result = false;  // no opener installed
    for (const Item& item : items) {
        // Emptied for each item, so that the count of one below belongs to this item alone.
        answers.boxes.clear();
        EXPECT_TRUE(choose(item.id));
        // No waiting here: a failed start is known at once, so the box has been recorded by the
        // time choose() returns.
        ASSERT_EQ(answers.boxes.size(), 1u);
        EXPECT_EQ(answers.boxes[0].caption, "Error");
        EXPECT_EQ(answers.boxes[0].style, wxOK | wxICON_ERROR);
        // rfind() with position 0 matches at the start only, which makes this a prefix test; the
        // rest of the message is left open.
        EXPECT_EQ(answers.boxes[0].message.rfind("Could not open \"" + item.opened + "\".", 0), 0u)
            << answers.boxes[0].message;
    }

    // The opener starts but ends in failure (no program for the file): the
    // same box, once the opener's end is known.
    platform.start_result = true;
    // This is a wait status, not an exit code: the exit code sits in the second byte, so 3 << 8 =
    // 768 reads back as the 3 in the message.
    platform.child_end = 3 << 8;  // exit status 3
    for (const Item& item : items) {
        answers.boxes.clear();
        EXPECT_TRUE(choose(item.id));
        // Here the command returns before the opener's end is known, so the event loop has to run
        // until the box arrives.
        ASSERT_TRUE(guitest::run_until([&] { return !answers.boxes.empty(); }));
        ASSERT_EQ(answers.boxes.size(), 1u);
        EXPECT_EQ(answers.boxes[0].caption, "Error");
        EXPECT_EQ(answers.boxes[0].style, wxOK | wxICON_ERROR);
        EXPECT_EQ(answers.boxes[0].message,
                  "Could not open \"" + item.opened +
                      "\".\n\nThe program for opening files and web addresses (on Linux: xdg-open) ended with exit "
                      "status 3 without opening it. Open it by hand, for example in a web browser.");
    }
}

// Shows the next message box for real and keeps it, for the test to look
// at and end.
class ShownBoxes : public wxModalDialogHook {
public:
    ShownBoxes() { Register(); }
    ~ShownBoxes() override { Unregister(); }
    // The boxes are not owned and stay listed after they close. Use a pointer only while its box
    // is up; later the list is good only for counting.
    std::vector<wxMessageDialog*> shown;

protected:
    int Enter(wxDialog* dialog) override {
        if (auto* box = dynamic_cast<wxMessageDialog*>(dialog)) shown.push_back(box);
        // wxID_NONE lets the dialog go on to be shown. Any other value would be taken as its
        // answer, and it would never appear.
        return wxID_NONE;
    }
    void Exit(wxDialog*) override {}
};

// GTK's own calls on a native message box, looked up in the running process.
bool gtk_box_mapped(wxMessageDialog* box) {
    using Query = int (*)(void*);
    static const auto mapped = reinterpret_cast<Query>(dlsym(RTLD_DEFAULT, "gtk_widget_get_mapped"));
    // The hook notes a box before it is shown, so a poll may come while it has no native widget
    // yet; that counts as not mapped, as does a failed lookup.
    return mapped && box->m_widget && mapped(box->m_widget);
}
void gtk_box_answer_ok(wxMessageDialog* box) {
    using Respond = void (*)(void*, int);
    // Looked up once and kept. The ASSERT below leaves only this helper, not the test that calls
    // it.
    static const auto respond = reinterpret_cast<Respond>(dlsym(RTLD_DEFAULT, "gtk_dialog_response"));
    ASSERT_NE(respond, nullptr);
    respond(box->m_widget, -5);  // GTK_RESPONSE_OK
}

// The real opener, as a stand-in "xdg-open" on PATH that finds no method for
// the file (as on a system without a desktop): the user sees the error box
// with the manual's path.
TEST_F(WindowCommandsTest, AnOpenerThatFailsShowsTheErrorBox) {
    osapi_test::TempHome home;
    const fs::path bin = fs::path(home.path()) / "bin";
    fs::create_directories(bin);
    std::ofstream(bin / "xdg-open")
        << "#!/bin/sh\necho \"xdg-open: no method available for opening '$1'\" >&2\nexit 3\n";
    // The execute permission is what matters: a newly written file has none and could not be
    // started as a program.
    fs::permissions(bin / "xdg-open", fs::perms::owner_all);
    const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", (bin.string() + ":/usr/bin:/bin").c_str(), 1);

    ShownBoxes boxes;
    bool answered = false;
    // Set up before the command, since the box blocks in its own modal loop and only a callback
    // running there can end it. It captures the local variables by reference, so they must outlive
    // the poll.
    guitest::every(50ms, [&] {
        // Waits for the native box to be on screen, not just announced to the hook; it can be
        // captured and answered only then.
        if (boxes.shown.empty() || !gtk_box_mapped(boxes.shown[0])) return false;
        EXPECT_EQ(utf8(boxes.shown[0]->GetCaption()), "Error");
        // Asked from the program instead of spelled out, as no fake platform fixes the
        // executable's path in this test.
        const std::string manual = help_commands::resource_path(help_commands::MANUAL_FILE);
        EXPECT_EQ(utf8(boxes.shown[0]->GetMessage()).rfind("Could not open \"" + manual + "\".", 0), 0u)
            << utf8(boxes.shown[0]->GetMessage());
        if (const char* dir = std::getenv("TQV_GUI_SCREENSHOT_DIR"); dir && *dir) {
            // Keeps the event loop running for a moment so that the box can be painted before the
            // capture.
            guitest::run_for(300ms);
            EXPECT_TRUE(guitest::take_screenshot(std::string(dir) + "/help_opener_failed.png"));
        }
        gtk_box_answer_ok(boxes.shown[0]);
        answered = true;
        return true;
    });
    EXPECT_TRUE(choose(wxID_HELP_CONTENTS));
    EXPECT_TRUE(guitest::run_until([&] { return answered; }, 30s));
    ::setenv("PATH", old_path.c_str(), 1);
    // One failure must give one box; a second would be noted by the hook too.
    EXPECT_EQ(boxes.shown.size(), 1u);
}

TEST_F(WindowCommandsTest, AboutBox) {
    ModalAnswers answers;
    EXPECT_TRUE(choose(wxID_ABOUT));
    // Comparing the whole list checks the caption, text and style together with the fact that only
    // one box came up. The version is taken from the program, so a new release needs no change
    // here.
    EXPECT_EQ(answers.boxes, (std::vector<Box>{{"About TQV650 Recorder",
                                                "TQV650 Recorder " + program_version::program_version() +
                                                    "\nthe tqv650recorder developers\n\n"
                                                    "This software is provided free of charge.",
                                                wxOK | wxICON_WARNING}}));
}

TEST_F(WindowCommandsTest, StartMenuEntryIsWrittenUnderHomeAndAFailureIsShown) {
    osapi_test::TempHome home;
    osapi_test::FakePlatform platform;
    platform.executable = "/opt/tqv650/tqv650recorder";
    osapi_test::PlatformScope scope(platform);
    ModalAnswers answers;
    const fs::path entry = fs::path(home.path()) / ".local/share/applications/tqv650recorder.desktop";

    EXPECT_TRUE(choose(wxID_HELP_PROCEDURES));
    EXPECT_TRUE(choose(wxID_HELP_PROCEDURES));  // again: rewritten, nothing shown
    std::stringstream text;
    text << std::ifstream(entry).rdbuf();
    // The quotes keep a path with spaces in one piece, and %f is where the desktop puts the file
    // to open. The line break in the searched text makes sure that nothing follows it.
    EXPECT_NE(text.str().find("Exec=\"/opt/tqv650/tqv650recorder\" %f\n"), std::string::npos) << text.str();
    EXPECT_TRUE(answers.boxes.empty());

    // A plain file takes the place of a parent folder of the entry, so the folders below it cannot
    // be created. Unlike removed permissions, this also fails for root.
    fs::remove_all(fs::path(home.path()) / ".local/share");
    std::ofstream(fs::path(home.path()) / ".local/share") << "not a folder";
    EXPECT_TRUE(choose(wxID_HELP_PROCEDURES));
    ASSERT_EQ(answers.boxes.size(), 1u);
    EXPECT_EQ(answers.boxes[0].caption, "Error");
    // Only the opening line is fixed; what follows it is not checked.
    EXPECT_EQ(answers.boxes[0].message.rfind("The program could not be added to the start menu:\n", 0), 0u)
        << answers.boxes[0].message;
}

TEST_F(WindowCommandsTest, BrowsePutsAChosenFolderIntoTheFieldAndStoresNothing) {
    ModalAnswers answers;
    // Read before any step, as the value that must still be stored at the end.
    const std::string stored = preferences::get_pref_string("path", "output_path");
    // A cancelled chooser must leave the field as it was, even when it holds a path that does not
    // exist; an accepted one replaces the whole text, and a space in the chosen path must survive.
    struct Step {
        std::string field_before;
        int answer;
        std::string chosen;
        std::string field_after;
    } steps[] = {
        {"", wxID_CANCEL, "", ""},
        {"", wxID_OK, "/srv/iq", "/srv/iq"},
        {"relative/not/there", wxID_CANCEL, "", "relative/not/there"},
        {"/srv/iq", wxID_OK, "/data/rec ordings", "/data/rec ordings"},
    };
    for (const Step& s : steps) {
        window->destination_path_ctrl->ChangeValue(wxString::FromUTF8(s.field_before));
        // The answer has to be ready before the press, because the chooser is modal and asks for
        // it during that call.
        answers.answer_dir(wxString::FromUTF8(s.chosen), s.answer);
        press(window->btn_browse_dir);
        EXPECT_EQ(utf8(window->destination_path_ctrl->GetValue()), s.field_after);
    }
    // Four steps must give four choosers: the cancelled ones count too, and none may open twice.
    ASSERT_EQ(answers.choosers.size(), std::size(steps));
    for (const auto& c : answers.choosers) {
        EXPECT_EQ(c.kind, "dir");
        EXPECT_EQ(c.message, "Select directory");
    }
    EXPECT_EQ(preferences::get_pref_string("path", "output_path"), stored);
}

}  // namespace
