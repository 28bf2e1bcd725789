/*
 * Drives the settings dialogs through their real controls and event loop, then checks the text
 * shown, the error boxes, the stored preferences and the files that test tasks create. A modal
 * dialog blocks the test body, so each test first starts a guitest::every() ticker that acts from
 * inside the modal loop and returns true when it is done. ModalAnswers stands in for message boxes
 * and native choosers. Preferences and the temporary folder are renewed around each DialogTest,
 * while rows within one test may build on what earlier rows stored.
 */
#include <gtest/gtest.h>
#include <unistd.h>
#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/frame.h>
#include <wx/menu.h>
#include <wx/spinctrl.h>
#include <wx/textctrl.h>
#include <wx/uiaction.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "advanced_config_dialog.h"
#include "diagnostic_options_dialog.h"
#include "dialog_support.h"
#include "dialog_test_support.h"
#include "gui_harness.h"
#include "path_select_dialog.h"
#include "preferences.h"
#include "task_runner_dialog.h"
#include "x11_wheel.h"  // last: Xlib's macros

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using dialogtest::file_name_text;
using dialogtest::modal_dialog;
using dialogtest::ModalAnswers;
using dialogtest::press;
using dialogtest::utf8;
using Box = ModalAnswers::Box;
using Lines = std::vector<std::string>;

// Box comparison includes the style, so an error box with one more or one fewer flag fails the
// test.
constexpr long ERROR_BOX = wxOK | wxICON_ERROR;
// One character given as UTF-8 bytes, so a label that ends in three separate dots does not match.
const char* const ELLIPSIS = "\xE2\x80\xA6";

// Supplies a shown parent frame, a temporary folder and default preferences, plus an optional
// responder for tests whose button presses open further dialogs.
class DialogTest : public ::testing::Test {
protected:
    void SetUp() override {
        preferences::reset_for_tests();
        char pattern[] = "/tmp/tqv-dialogs-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir = pattern;
        parent = new wxFrame(nullptr, wxID_ANY, "Recorder", wxPoint(10, 10), wxSize(700, 600));
        parent->Show();
        guitest::run_for(30ms);
    }
    // The order matters. The responder captures this fixture, so it is told to stop and the loop
    // runs for 50 ms, longer than its 20 ms period, to let it see the flag. Destroying a frame is
    // deferred in wxWidgets, hence the second run of the loop. Workers are joined before the
    // folder they may be using is removed.
    void TearDown() override {
        stop_responder = true;
        guitest::run_for(50ms);
        parent->Destroy();
        guitest::run_for(20ms);
        TaskRunnerDialog::join_workers();
        fs::remove_all(dir);
        preferences::reset_for_tests();
    }

    // While the test runs: answers every path dialog with path_action and
    // closes every task runner once its run has ended, keeping its log.
    void start_responder() {
        // Runs inside whatever modal loop is active, so it can end dialogs opened by a press()
        // that has not returned yet. Only one dialog is handled per tick, and a runner that is
        // still busy is left for a later tick.
        guitest::every(20ms, [this] {
            if (stop_responder) return true;
            if (auto* p = modal_dialog<PathSelectDialog>()) {
                // The text is recorded before path_action can change it, so paths_shown holds what
                // the dialog offered.
                paths_shown.push_back(utf8(p->path_ctrl->GetValue()));
                path_action(p);
            } else if (auto* r = modal_dialog<TaskRunnerDialog>(); r && !r->running()) {
                // The log has to be copied before Cancel, because the dialog may be gone once its
                // modal loop ends.
                runner_logs.push_back(utf8(r->log->GetValue()));
                press(r->btn_cancel);
            }
            return false;
        });
    }

    fs::path dir;
    wxFrame* parent = nullptr;
    bool stop_responder = false;
    // Must be set before a path dialog can appear under the responder, since calling an empty
    // std::function throws.
    std::function<void(PathSelectDialog*)> path_action;
    Lines paths_shown;
    Lines runner_logs;
};

// --- Path selection ---

TEST_F(DialogTest, PathDialogAcceptsOnlyAnExistingPathAndKeepsTheTextAsTyped) {
    fs::create_directory(dir / "rec");
    const std::string rec = (dir / "rec").string();
    PathSelectDialog dialog(parent);
    EXPECT_EQ(utf8(dialog.GetTitle()), "Select File or Directory with test recording");
    EXPECT_EQ(dialog.GetSize().x, 600);
    EXPECT_EQ(utf8(dialog.path_ctrl->GetValue()), "");

    ModalAnswers answers;
    struct Step {
        std::string typed;
        std::vector<Box> boxes;
    } steps[] = {
        {"", {{"Error", "Please enter a path.", ERROR_BOX}}},
        {"   ", {{"Error", "Please enter a path.", ERROR_BOX}}},
        {(dir / "missing").string(), {{"Invalid Path", "The specified file or directory does not exist.", ERROR_BOX}}},
    };
    // The ticker may fire before show_modal() has entered the modal loop, so it waits for
    // IsModal() before it presses anything.
    guitest::every(20ms, [&] {
        if (!dialog.IsModal()) return false;
        dialogtest::screenshot("path_select_dialog");
        for (const Step& s : steps) {
            // Boxes pile up in ModalAnswers, so they are cleared to let each step be compared with
            // its own box alone.
            answers.boxes.clear();
            dialog.path_ctrl->ChangeValue(wxString::FromUTF8(s.typed));
            press(&dialog, wxID_OK);
            EXPECT_EQ(answers.boxes, s.boxes) << s.typed;
            // A refused path must leave the dialog open with the typed text untouched, so the user
            // can correct it.
            EXPECT_TRUE(dialog.IsModal());
            EXPECT_EQ(utf8(dialog.path_ctrl->GetValue()), s.typed);
        }
        dialog.path_ctrl->ChangeValue(wxString::FromUTF8("  " + rec + " "));
        press(&dialog, wxID_OK);
        return true;
    });
    EXPECT_EQ(guitest::show_modal(dialog), wxID_OK);
    // Two views of one input: get_path() gives the trimmed path, while the field still holds the
    // blanks around it.
    EXPECT_EQ(dialog.get_path(), rec);
    EXPECT_EQ(utf8(dialog.path_ctrl->GetValue()), "  " + rec + " ");
}

TEST_F(DialogTest, PathDialogCancelAfterAnErrorEndsWithCancel) {
    PathSelectDialog dialog(parent, " /no/such/place");
    EXPECT_EQ(utf8(dialog.path_ctrl->GetValue()), " /no/such/place");
    ModalAnswers answers;
    guitest::every(20ms, [&] {
        if (!dialog.IsModal()) return false;
        press(&dialog, wxID_OK);
        press(&dialog, wxID_CANCEL);
        return true;
    });
    EXPECT_EQ(guitest::show_modal(dialog), wxID_CANCEL);
    // Only the OK press may complain. A second box would mean that Cancel checks the path as well.
    EXPECT_EQ(answers.boxes.size(), 1u);
}

// The Browse menu, opened for real; while it is open, the test chooses an
// item as the toolkit does and closes the menu with GTK's own call.
TEST_F(DialogTest, BrowseMenuChoosersReplaceTheFieldOnlyWhenConfirmed) {
    std::ofstream(dir / "take.raw") << "x";
    const std::string file = (dir / "take.raw").string();
    const std::string folder = dir.string();
    PathSelectDialog dialog(parent, "typed/before");
    wxButton* browse = nullptr;
    // The button is found by elimination, as the one that is neither OK nor Cancel. This relies on
    // the dialog's first child being the panel that holds the buttons, and a further button there
    // could be picked instead.
    for (wxWindow* w : dialog.GetChildren()[0]->GetChildren()) {
        if (auto* b = dynamic_cast<wxButton*>(w); b && b->GetId() != wxID_OK && b->GetId() != wxID_CANCEL) browse = b;
    }
    ASSERT_NE(browse, nullptr);
    EXPECT_EQ(utf8(browse->GetLabel()), std::string("Browse") + ELLIPSIS);

    ModalAnswers answers;
    // Three answers serve four steps, because the dismissed menu opens no chooser. They are used
    // in order within each kind: the first file chooser is cancelled although a path is set, the
    // second is confirmed.
    answers.answer_file(wxString::FromUTF8(file), wxID_CANCEL);
    answers.answer_file(wxString::FromUTF8(file));
    answers.answer_dir(wxString::FromUTF8(folder));
    struct Step {
        int item;           // 0: first item, 1: second, -1: dismissed
        std::string field;  // afterwards
    } steps[] = {
        {0, "typed/before"},  // file chooser cancelled
        {0, file},            // file chosen
        {-1, file},           // menu dismissed
        {1, folder},          // folder chosen, replacing the file
    };
    wxMenu* open_menu = nullptr;
    // The dialog gives no access to its menu, so the pointer is taken from the open event. Skip()
    // lets the event go on to other handlers.
    dialog.Bind(wxEVT_MENU_OPEN, [&](wxMenuEvent& e) {
        open_menu = e.GetMenu();
        e.Skip();
    });
    // Each step goes from IDLE to OPENING to CLOSING and back over several ticks, because the menu
    // runs a loop of its own and its opening and closing cannot be awaited within one tick.
    enum { IDLE, OPENING, CLOSING } state = IDLE;
    bool popup_returned = false;
    size_t step = 0;
    std::vector<int> old_ids;
    guitest::every(50ms, [&] {
        if (!dialog.IsModal()) return false;
        switch (state) {
            case IDLE:
                if (step == std::size(steps)) {
                    press(&dialog, wxID_CANCEL);
                    return true;
                }
                state = OPENING;
                open_menu = nullptr;
                popup_returned = false;
                // The press blocks until the menu closes. Made directly here, it would hold up the
                // very ticker that has to close the menu, so it is queued to run after this tick
                // has returned.
                dialog.CallAfter([&] {
                    press(browse);  // returns when the menu has closed
                    popup_returned = true;
                });
                break;
            case OPENING: {  // runs inside the open menu's loop
                // A tick can come between the queued press and the opening of the menu, so it
                // waits for the pointer.
                if (!open_menu) break;
                const wxMenuItemList& items = open_menu->GetMenuItems();
                EXPECT_EQ(items.size(), 2u);
                if (items.size() != 2) return true;
                EXPECT_EQ(utf8(items[0]->GetItemLabelText()), std::string("Select File") + ELLIPSIS);
                EXPECT_EQ(utf8(items[1]->GetItemLabelText()), std::string("Select Directory") + ELLIPSIS);
                if (step == 0) dialogtest::screenshot("path_select_browse_menu");
                // The ids are copied now because the menu may no longer exist when they are tried
                // again in CLOSING.
                old_ids = {items[0]->GetId(), items[1]->GetId()};
                // The choice is sent before the menu is closed, while its items are still there. A
                // step with item -1 sends nothing, which is how a dismissed menu is played.
                if (steps[step].item >= 0) open_menu->SendEvent(items[steps[step].item]->GetId());
                dialogtest::close_popup_menu(*open_menu);
                state = CLOSING;
                break;
            }
            case CLOSING:
                // The field is read only after the press has returned, when any chooser opened by
                // the choice has been answered too.
                if (!popup_returned) break;
                EXPECT_EQ(utf8(dialog.path_ctrl->GetValue()), steps[step].field) << "step " << step;
                // The closed menu's items no longer reach the handlers.
                for (int id : old_ids) {
                    // An old id that still reached a handler would open another chooser and raise
                    // this count, so handlers left over from an earlier menu show up here.
                    const size_t choosers = answers.choosers.size();
                    wxCommandEvent stale(wxEVT_MENU, id);
                    dialog.ProcessWindowEvent(stale);
                    EXPECT_EQ(answers.choosers.size(), choosers) << "step " << step;
                }
                ++step;
                state = IDLE;
                break;
        }
        return false;
    });
    EXPECT_EQ(guitest::show_modal(dialog), wxID_CANCEL);
    // Guards against the ticker ending early, which would leave later steps unchecked.
    EXPECT_EQ(step, std::size(steps));
    // One cancelled file chooser, one confirmed file chooser and one folder chooser, in that
    // order, so index 2 is the folder.
    ASSERT_EQ(answers.choosers.size(), 3u);
    for (const auto& c : answers.choosers) {
        EXPECT_EQ(c.message, c.kind == "dir" ? "Select directory" : "Select file");
        EXPECT_EQ(c.initial, "");  // not seeded from the field
    }
    EXPECT_EQ(answers.choosers[0].style, wxFD_OPEN | wxFD_FILE_MUST_EXIST);
    EXPECT_EQ(answers.choosers[2].kind, "dir");
}

// --- Advanced configuration ---

void set_text(wxTextCtrl* field, const std::string& text) { field->ChangeValue(wxString::FromUTF8(text)); }

TEST_F(DialogTest, AdvancedDialogShowsTheStoredListsAndSavesTheTypedOnes) {
    // Stored before the dialog is built, because the fields are checked right after construction,
    // before it is shown.
    preferences::set_pref("tasks_pre", "task_list", Lines{"cmdA", "  ", "cmdB"});
    preferences::set_pref("tasks_pre", "enable_manual", true);
    preferences::set_pref("tasks_post", "enable_schedule", true);
    AdvancedConfigDialog dialog(parent);
    EXPECT_EQ(utf8(dialog.GetTitle()), "Advanced Configuration");
    // Its size, a few pixels taller where GTK's controls need them.
    EXPECT_EQ(dialog.GetSize().x, 620);
    EXPECT_GE(dialog.GetSize().y, 500);
    EXPECT_EQ(utf8(dialog.pre_tasks->GetValue()), "cmdA\n  \ncmdB");
    EXPECT_EQ(utf8(dialog.post_tasks->GetValue()), "");
    // Nothing was stored for the minutes, so this is the default, as are the two boxes expected to
    // be clear.
    EXPECT_EQ(utf8(dialog.minutes_before->GetValue()), "5");
    EXPECT_FALSE(dialog.chk_sched_pre->GetValue());
    EXPECT_TRUE(dialog.chk_manual_pre->GetValue());
    EXPECT_TRUE(dialog.chk_sched_post->GetValue());
    EXPECT_FALSE(dialog.chk_manual_post->GetValue());
    EXPECT_EQ(utf8(dialog.btn_run_tasks_pre->GetLabel()), "Run/Test Tasks");
    EXPECT_EQ(utf8(dialog.FindWindow(wxID_OK)->GetLabel()), "Save Settings");

    guitest::every(20ms, [&] {
        if (!dialog.IsModal()) return false;
        dialogtest::screenshot("advanced_config_dialog");
        // Neither list is squeezed below its 100 pixels.
        EXPECT_GE(dialog.pre_tasks->GetSize().y, 100);
        EXPECT_GE(dialog.post_tasks->GetSize().y, 100);
        // The typed values pass through the text rules on saving: the empty lines are dropped, the
        // blanks around "first" stay, and " 1439\t" is trimmed to the highest minute value
        // accepted.
        set_text(dialog.pre_tasks, "  first  \n\n\nsecond\n");
        set_text(dialog.post_tasks, "post\n   \n");
        set_text(dialog.minutes_before, " 1439\t");
        dialog.chk_sched_pre->SetValue(true);
        dialog.chk_manual_pre->SetValue(false);
        dialog.chk_manual_post->SetValue(true);
        press(&dialog, wxID_OK);
        return true;
    });
    EXPECT_EQ(guitest::show_modal(dialog), wxID_OK);
    EXPECT_EQ(preferences::get_pref("tasks_pre", "task_list"), preferences::Value(Lines{"  first  ", "second"}));
    EXPECT_EQ(preferences::get_pref("tasks_pre", "enable_schedule"), preferences::Value(true));
    EXPECT_EQ(preferences::get_pref("tasks_pre", "enable_manual"), preferences::Value(false));
    const preferences::Value minutes = preferences::get_pref("tasks_pre", "time_before_minutes");
    // The type is checked apart from the value, so a floating-point number that compares equal to
    // 1439 would still fail.
    EXPECT_TRUE(minutes.is_number_integer());
    EXPECT_EQ(minutes, preferences::Value(1439));
    EXPECT_EQ(preferences::get_pref("tasks_post", "task_list"), preferences::Value(Lines{"post", "   "}));
    // This box was on before and was not touched, so saving must write it back as it was.
    EXPECT_EQ(preferences::get_pref("tasks_post", "enable_schedule"), preferences::Value(true));
    EXPECT_EQ(preferences::get_pref("tasks_post", "enable_manual"), preferences::Value(true));
}

TEST_F(DialogTest, AdvancedDialogRefusedMinutesStoreNothingAndCancelStoresNothing) {
    // Read from the preferences and not written out here, so the check holds whatever the default
    // list is.
    const preferences::Value before = preferences::get_pref("tasks_pre", "task_list");
    const std::string not_integer = "\"Minutes before start\" must be a integer value.";
    const std::string out_of_range = "\"Minutes before start\" must be between 0 and 1439.";
    struct Case {
        std::string minutes;
        std::string message;  // empty: no box, then Cancel
    } cases[] = {{"7.5", not_integer}, {"", not_integer},      {"abc", not_integer},
                 {"-3", out_of_range}, {"1440", out_of_range}, {"12", ""}};
    for (const Case& c : cases) {
        // Each case gets a new dialog, and since no case may store anything, all of them start
        // from the same preferences.
        AdvancedConfigDialog dialog(parent);
        ModalAnswers answers;
        guitest::every(20ms, [&] {
            if (!dialog.IsModal()) return false;
            // The list and the check box are changed along with the minutes, so a save that stored
            // them before checking the minutes would be caught.
            set_text(dialog.pre_tasks, "changed");
            dialog.chk_sched_post->SetValue(true);
            set_text(dialog.minutes_before, c.minutes);
            if (!c.message.empty()) {
                press(&dialog, wxID_OK);
                EXPECT_TRUE(dialog.IsModal());
                EXPECT_EQ(utf8(dialog.minutes_before->GetValue()), c.minutes);  // as typed
            }
            // Ends the dialog in both kinds of case: after a refused save, and for "12", where the
            // minutes are valid but must still not be stored.
            press(&dialog, wxID_CANCEL);
            return true;
        });
        EXPECT_EQ(guitest::show_modal(dialog), wxID_CANCEL);
        if (c.message.empty()) {
            EXPECT_TRUE(answers.boxes.empty());
        } else {
            EXPECT_EQ(answers.boxes, (std::vector<Box>{{"Illegal Value", c.message, ERROR_BOX}})) << c.minutes;
        }
        // Checked after the dialog has ended, with one value from each group of settings and the
        // minutes themselves, which must still be the default 5.
        EXPECT_EQ(preferences::get_pref("tasks_pre", "task_list"), before);
        EXPECT_EQ(preferences::get_pref("tasks_post", "enable_schedule"), preferences::Value(false));
        EXPECT_EQ(preferences::get_pref("tasks_pre", "time_before_minutes"), preferences::Value(5));
    }
}

// Test runs use the typed text with the condition "test"; a path is asked
// for only when the text holds "%f%", and the last one is offered again to
// either list.
TEST_F(DialogTest, AdvancedDialogTestRunsAskForAPathOnlyForThePlaceholder) {
    fs::create_directory(dir / "rec1");
    const std::string rec1 = (dir / "rec1").string();
    const std::string stored = "stored";
    preferences::set_pref("tasks_pre", "task_list", Lines{stored});
    AdvancedConfigDialog dialog(parent);
    // Shown without a modal loop, so the test body can press its buttons directly. Each press
    // returns once the dialogs it opened have closed, and the responder has to be running by then
    // to close them.
    dialog.Show();
    start_responder();

    // No placeholder: no path dialog; only "test" holds.
    set_text(dialog.pre_tasks,
             "%if test\ntouch " + (dir / "ran_test").string() + "\n%if manual\ntouch " + (dir / "ran_manual").string());
    press(dialog.btn_run_tasks_pre);
    // path_action is still empty at this point, so the first run also depends on no path dialog
    // appearing.
    EXPECT_TRUE(paths_shown.empty());
    EXPECT_TRUE(fs::exists(dir / "ran_test"));
    EXPECT_FALSE(fs::exists(dir / "ran_manual"));

    // Placeholder in the post list: asks (empty at first), then runs with it.
    path_action = [&](PathSelectDialog* p) {
        // The blanks are typed on purpose: last_testpath and the command must receive the trimmed
        // path.
        set_text(p->path_ctrl, " " + rec1 + " ");
        press(p, wxID_OK);
    };
    // "%if" governs just the line after it. Under the condition "test" the "nothing" line is
    // skipped, while the "touch" line below it has no condition and runs, creating rec1/post.
    set_text(dialog.post_tasks, "%if manual\nnothing %f%\ntouch %f%/post");
    press(dialog.btn_run_tasks_post);
    EXPECT_TRUE(fs::exists(dir / "rec1" / "post"));
    EXPECT_EQ(dialog.last_testpath, rec1);

    // The pre list offers the same path; a cancelled path dialog runs nothing.
    path_action = [&](PathSelectDialog* p) { press(p, wxID_CANCEL); };
    set_text(dialog.pre_tasks, "touch %f%/pre");
    press(dialog.btn_run_tasks_pre);
    // Cancelling must stop the run and must not clear the remembered path, which is checked next.
    EXPECT_FALSE(fs::exists(dir / "rec1" / "pre"));
    EXPECT_EQ(dialog.last_testpath, rec1);

    // Only two of the three presses asked for a path. The first dialog was empty, and the second
    // offered the path accepted for the other list.
    EXPECT_EQ(paths_shown, (Lines{"", rec1}));
    // The cancelled press adds no log, so index 1 is the run of the post list.
    ASSERT_EQ(runner_logs.size(), 2u);
    EXPECT_NE(runner_logs[1].find("Starting: touch " + rec1 + "/post\nCompleted"), std::string::npos) << runner_logs[1];
    // Nothing stored by test runs.
    EXPECT_EQ(preferences::get_pref("tasks_pre", "task_list"), preferences::Value(Lines{stored}));
    EXPECT_EQ(preferences::get_pref("tasks_post", "task_list"), preferences::Value(Lines{}));
}

// A folder whose name is not UTF-8, chosen through the folder chooser,
// reaches the tasks byte for byte.
TEST_F(DialogTest, AdvancedDialogTestRunGetsAPathThatIsNotUtf8Intact) {
    // The two added bytes are not valid UTF-8, so a conversion to UTF-8 and back anywhere on the
    // way would lose the name.
    const std::string odd = (dir / "take\xFF\xFE").string();
    fs::create_directory(odd);
    AdvancedConfigDialog dialog(parent);
    dialog.Show();
    ModalAnswers answers;
    // Uses the file-name conversion and not FromUTF8, which cannot represent these bytes.
    answers.answer_dir(file_name_text(odd));
    path_action = [&](PathSelectDialog* p) {
        wxCommandEvent choose(wxEVT_MENU);
        // Calls the handler directly, without opening the Browse menu. ModalAnswers answers the
        // folder chooser it opens but lets the path dialog itself show for real, so the OK press
        // below acts on a live dialog.
        p->select_dir(choose);
        press(p, wxID_OK);
    };
    start_responder();
    set_text(dialog.post_tasks, "touch %f%/made");
    press(dialog.btn_run_tasks_post);
    // The file can exist only if the shell command received the original bytes, since the folder
    // has no other name.
    EXPECT_TRUE(fs::exists(odd + "/made"));
    EXPECT_EQ(dialog.last_testpath, odd);
    ASSERT_EQ(runner_logs.size(), 1u);
    // The runner's log shows the bytes it cannot decode as U+FFFD.
    const std::string shown = (dir / "take").string() + "\xEF\xBF\xBD\xEF\xBF\xBD/made";
    EXPECT_NE(runner_logs[0].find("Starting: touch " + shown + "\nCompleted"), std::string::npos) << runner_logs[0];
}

// --- Diagnostic options ---

TEST_F(DialogTest, DiagnosticOptionIsStoredOnlyBySave) {
    // (how the dialog ends, check box clicked, stored afterwards)
    struct Case {
        // The rows run in order and share the stored option, which starts off. It goes false,
        // false, true, true, true, false, so Cancel is tried both with the option off and with it
        // on.
        const char* how;
        bool toggle;
        bool stored;
    } cases[] = {{"cancel", true, false},         {"close box", true, false}, {"save", true, true},
                 {"save unchanged", false, true}, {"cancel", true, true},     {"save", true, false}};
    for (const Case& c : cases) {
        DiagOptionDialog dialog(parent);
        EXPECT_EQ(utf8(dialog.GetTitle()), "Diagnostic Options");
        EXPECT_EQ(dialog.GetSize(), wxSize(620, 180));
        EXPECT_EQ(utf8(dialog.chk_show_overflow->GetLabel()), "Show Overflow Count");
        // The value left by the row before. Toggling below means setting the opposite of it, so a
        // row works from either state.
        const bool shown = dialog.chk_show_overflow->GetValue();
        EXPECT_EQ(shown, preferences::get_pref_bool("diag", "show_overflow_count"));
        guitest::every(20ms, [&] {
            if (!dialog.IsModal()) return false;
            if (c.toggle) dialog.chk_show_overflow->SetValue(!shown);
            if (std::string(c.how) == "close box") {
                dialog.Close();
            } else {
                if (std::string(c.how) == "save" && !shown) dialogtest::screenshot("diagnostic_options_dialog");
                // Tests for the prefix "save", so "save unchanged" also presses OK. The close box
                // takes the other branch and must end with the same result as Cancel.
                press(&dialog, std::string(c.how).rfind("save", 0) == 0 ? wxID_OK : wxID_CANCEL);
            }
            return true;
        });
        const int result = guitest::show_modal(dialog);
        EXPECT_EQ(result, std::string(c.how).rfind("save", 0) == 0 ? wxID_OK : wxID_CANCEL) << c.how;
        EXPECT_EQ(preferences::get_pref("diag", "show_overflow_count"), preferences::Value(c.stored)) << c.how;
    }
}

// The flag is shared between the poster and the waiting call, so it can still be read after the
// window is gone. It is looked at both when posting and when the call is about to run.
TEST(DialogSupport, APostedCallRunsOnlyWhileItsWindowIsThere) {
    auto alive = std::make_shared<std::atomic<bool>>(true);
    // A second flag that stays true, so the marker gets through after the first one has been
    // cleared.
    auto marker_alive = std::make_shared<std::atomic<bool>>(true);
    std::vector<std::string> ran;  // GUI thread only
    // Posted from a worker thread, as the task runner's and the output
    // window's readers do.
    std::thread([&] { dialog_support::post_if_alive(alive, "first", [&] { ran.push_back("first"); }); }).join();
    // Waits for the first call before the flag is cleared, otherwise that call could be dropped as
    // well.
    ASSERT_TRUE(guitest::run_until([&] { return !ran.empty(); }));
    // Gone after posting: the call waiting is dropped; gone before: nothing
    // is posted. Calls run in the order posted, so the marker comes last.
    dialog_support::post_if_alive(alive, "second", [&] { ran.push_back("second"); });
    *alive = false;
    dialog_support::post_if_alive(alive, "third", [&] { ran.push_back("third"); });
    dialog_support::post_if_alive(marker_alive, "marker", [&] { ran.push_back("marker"); });
    // Waits for a second entry, whichever it is. If "second" or "third" ran by mistake, it would
    // come before the marker and the comparison below would fail.
    ASSERT_TRUE(guitest::run_until([&] { return ran.size() > 1; }));
    EXPECT_EQ(ran, (std::vector<std::string>{"first", "marker"}));
}

// --- Windows whose content scrolls ---

// The mouse wheel over a spin control in a window whose content scrolls
// (the shared layout of the settings windows) scrolls the window and leaves
// the value; once the user has clicked into it, the control takes it.
TEST_F(DialogTest, WheelScrollsPastASpinControlUntilItIsClickedInto) {
    auto* dialog = new wxDialog(parent, wxID_ANY, "Scrolled");
    // The deleter calls Destroy(), which lets pending events finish first, and it also runs when a
    // failed ASSERT leaves the test early.
    const std::unique_ptr<wxDialog, void (*)(wxDialog*)> destroy(dialog, [](wxDialog* d) { d->Destroy(); });
    const dialog_support::ScrolledLayout layout = dialog_support::scrolled_layout(dialog);
    // Starting at 50 in a range of 0 to 100 leaves room for a wheel turn to change the value in
    // either direction.
    auto* spin =
        new wxSpinCtrl(layout.content, wxID_ANY, "", wxDefaultPosition, wxDefaultSize, wxSP_ARROW_KEYS, 0, 100, 50);
    // The spacers place the control well inside the content and leave far more below it than the
    // 300 pixel window shows, so the view can still scroll down from where the test starts.
    layout.boxes->AddSpacer(400);
    layout.boxes->Add(spin, 0, wxALL, 10);
    layout.boxes->AddSpacer(800);
    dialog_support::add_save_cancel_row(layout.panel, layout.main);
    dialog_support::finish_layout(dialog, layout, wxSize(300, 300));
    dialog->SetClientSize(300, 300);  // smaller than the content, which scrolls
    dialog->Move(0, 0);
    dialog->Show();
    // -1 leaves the horizontal position alone. The 30 counts scroll units, not pixels.
    layout.content->Scroll(-1, 30);
    // Scrolling and layout take effect through events, so the position on screen is used only once
    // the whole control lies within the visible area.
    ASSERT_TRUE(guitest::run_until(
        [&] { return spin->IsShownOnScreen() && layout.content->GetScreenRect().Contains(spin->GetScreenRect()); }));
    const wxRect rect = spin->GetScreenRect();
    // A quarter of the way across keeps the pointer on the text, away from the arrow buttons at
    // the right end, where a click would change the value.
    const wxPoint middle(rect.x + rect.width / 4, rect.y + rect.height / 2);

    // The starting position is read back instead of assuming 30, since the view may not land
    // exactly where it was asked to.
    const int from = layout.content->GetViewStart().y;
    ASSERT_TRUE(x11test::turn_wheel(middle.x, middle.y, 1));
    EXPECT_TRUE(guitest::run_until([&] { return layout.content->GetViewStart().y > from; }));
    EXPECT_EQ(spin->GetValue(), 50);

    // The first turn moved the control away from the pointer position, so the view is put back
    // before the same point is used again.
    layout.content->Scroll(-1, 30);
    ASSERT_TRUE(guitest::run_until([&] { return spin->GetScreenRect() == rect; }));
    wxUIActionSimulator sim;
    sim.MouseMove(middle);
    sim.MouseClick();
    // The wheel is turned only after the focus has arrived, because the focus decides whether the
    // control or the window takes it.
    ASSERT_TRUE(guitest::run_until([&] { return wxWindow::FindFocus() == spin; }));
    ASSERT_TRUE(x11test::turn_wheel(middle.x, middle.y, 1));
    // Only a change is required, not its direction or size, which are left to the toolkit.
    EXPECT_TRUE(guitest::run_until([&] { return spin->GetValue() != 50; }));
}

}  // namespace
