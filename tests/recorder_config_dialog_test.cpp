// The SDR configuration dialog in a real window under Xvfb: the form it
// opens with, edits through its controls (typing, choosing, sliders, focus
// changes), saving, refusals answered through an error box, and leaving
// without storing anything.
#include "recorder_config_dialog.h"

#include <gtest/gtest.h>
#include <wx/app.h>
#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/choice.h>
#include <wx/combobox.h>
#include <wx/frame.h>
#include <wx/msgdlg.h>
#include <wx/slider.h>
#include <wx/testing.h>
#include <wx/textctrl.h>
#include <wx/toplevel.h>
#include <wx/uiaction.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "gui_harness.h"
#include "main_window.h"
#include "preferences.h"

namespace {

using namespace std::chrono_literals;
using preferences::get_pref;
using preferences::set_pref;
using preferences::Value;

// Goes through UTF-8 whatever the locale, so control texts compare directly with the string
// literals in the tests.
std::string utf8(const wxString& s) { return std::string(s.utf8_str()); }
// Takes wxTextEntry because combo boxes and text controls share it as a base, so one helper reads
// both.
std::string text(const wxTextEntry* entry) { return utf8(entry->GetValue()); }
// Gives an empty string when nothing is selected.
std::string selected(const wxChoice* choice) { return utf8(choice->GetStringSelection()); }

// Choices and combo boxes both derive from wxItemContainerImmutable. The entries come back in
// display order, so a comparison with a list also checks the order.
std::vector<std::string> items(const wxItemContainerImmutable* c) {
    std::vector<std::string> out;
    for (unsigned i = 0; i < c->GetCount(); ++i) out.push_back(utf8(c->GetString(i)));
    return out;
}

void screenshot(const char* name) {
    // Without the environment variable no picture is taken and the test goes on. With it, a
    // picture that can't be taken counts as a test failure.
    if (const char* dir = std::getenv("TQV_GUI_SCREENSHOT_DIR")) {
        EXPECT_TRUE(guitest::take_screenshot(std::string(dir) + "/" + name + ".png"));
    }
}

// Every stored setting, to show that nothing changed.
Value all_settings() {
    Value all = Value::object();
    // The defaults supply only the names; each value is read through get_pref. A stored key that
    // has no default is therefore not part of the comparison.
    for (const auto& [module, keys] : preferences::Defaults().items()) {
        for (const auto& [key, value] : keys.items()) all[module][key] = get_pref(module, key);
    }
    return all;
}

// The text of the slider's read-out: the control after it in the tab order.
std::string read_out_of(wxSlider* slider) {
    // Rests on the read-out directly following its slider among the siblings. If another kind of
    // control is put between them the cast gives null, which is reported here and yields an empty
    // text instead of a crash.
    auto* txt = dynamic_cast<wxTextCtrl*>(slider->GetNextSibling());
    EXPECT_NE(txt, nullptr);
    return txt ? text(txt) : "";
}

// Null when the dialog has no window with this id or when it is not a wxButton. The callers use
// the result unchecked.
wxButton* button(wxDialog* dialog, int id) { return dynamic_cast<wxButton*>(dialog->FindWindow(id)); }

// --- Input through the X server, as a user gives it. ---

bool focus(wxWindow* window) {
    // Setting the focus is only a request to the window system, so the event loop has to run until
    // the focus has really arrived.
    window->SetFocus();
    return guitest::run_until([window] {
        // A composite control may give the focus to an inner window, such as the text part of a
        // combo box. The search therefore climbs from the focused window through its parents.
        for (wxWindow* w = wxWindow::FindFocus(); w; w = w->GetParent())
            if (w == window) return true;
        return false;
    });
}

// Aims at the middle of the window in screen coordinates, so the window must be visible and
// uncovered there. It does not check that the click had an effect; callers wait for that
// themselves, as refused_save does.
void click(wxWindow* window) {
    wxUIActionSimulator sim;
    sim.MouseMove(window->GetScreenPosition() + wxPoint(window->GetSize().x / 2, window->GetSize().y / 2));
    sim.MouseClick();
}

// Replaces the field's text by typing.
void type(wxComboBox* combo, const std::string& typed) {
    // A failed ASSERT_TRUE returns from this helper only; the calling test carries on with the
    // failure recorded.
    ASSERT_TRUE(focus(combo));
    // With everything selected, the first typed character replaces the old text instead of being
    // inserted into it.
    combo->SelectAll();
    wxUIActionSimulator sim;
    sim.Text(typed.c_str());
    // The key strokes arrive as events, so the text is complete only after the loop has handled
    // them. The text must match exactly, spaces included.
    EXPECT_TRUE(guitest::run_until([&] { return text(combo) == typed; })) << text(combo) << " != " << typed;
}

// Callers pass the same object twice: a wxItemContainerImmutable can read the selection but is not
// a wxWindow, and the focus needs a window.
void choose(wxItemContainerImmutable* control, wxWindow* window, const std::string& item) {
    ASSERT_TRUE(focus(window));
    wxUIActionSimulator sim;
    // The simulator selects in whichever control has the keyboard focus, which is why the focus is
    // awaited first.
    EXPECT_TRUE(sim.Select(wxString::FromUTF8(item)));
    EXPECT_TRUE(guitest::run_until([&] {
        // The test for wxNOT_FOUND must come before the cast, since -1 as an unsigned value would
        // be a huge index.
        const int n = control->GetSelection();
        return n != wxNOT_FOUND && utf8(control->GetString(static_cast<unsigned>(n))) == item;
    })) << item;
}

// Sends one key to the window once it has the focus. The result is not awaited here; slide and the
// scripted steps add their own conditions.
void press(wxWindow* window, int key) {
    ASSERT_TRUE(focus(window));
    wxUIActionSimulator sim;
    sim.Char(key);
}

// Sends a single key, so expected is the end of the range for WXK_HOME or WXK_END and the
// neighbouring position for an arrow key, for example 140 to 141. Only the slider is awaited, not
// its read-out.
void slide(wxSlider* slider, int key, int expected) {
    press(slider, key);
    EXPECT_TRUE(guitest::run_until([&] { return slider->GetValue() == expected; })) << slider->GetValue();
}

// Moves the keyboard focus away from the bandwidth field.
void leave_field(RecorderConfigDialog* d) { EXPECT_TRUE(focus(d->cb_center_freq)); }

// Answers the one error box of a refused save and records what it said.
struct ErrorBox {
    std::string title;
    std::string message;
    // The style flags of the box, compared by mask so that further flags do no harm.
    long style = 0;
};
// While wxTEST_DIALOG is active, a message box is handed to OnInvoked instead of waiting for a
// user. A dialog of another type, or no dialog at all, fails the expectation.
class ExpectErrorBox : public wxExpectModalBase<wxMessageDialog, ExpectErrorBox> {
public:
    // The pointer is not owned; the ErrorBox must live until the wxTEST_DIALOG statement has
    // ended.
    explicit ExpectErrorBox(ErrorBox* seen) : seen_(seen) {}

protected:
    // The method is const, so the findings go out through the pointer rather than into members.
    int OnInvoked(wxMessageDialog* box) const override {
        seen_->title = utf8(box->GetCaption());
        seen_->message = utf8(box->GetMessage());
        seen_->style = box->GetMessageDialogStyle();
        // This becomes the result of the box's ShowModal, as if OK had been pressed.
        return wxID_OK;
    }

private:
    ErrorBox* seen_;
};

// A modal run driven step by step from a timer: each step acts once and
// then waits for its condition.
struct Step {
    std::function<void()> act;
    // By default a step counts as done as soon as act returns. That suits type, choose and slide,
    // which already wait inside; press and click need a condition if the next step depends on
    // their effect.
    std::function<bool()> done = [] { return true; };
};
// Returns at once; the steps run later from the event loop, one after another. Whatever the steps
// capture by reference must therefore outlive the whole script.
void play(std::vector<Step> steps) {
    // The state is shared through pointers because the timer callback lives on after this function
    // has returned, and copies of the callback must see the same progress.
    auto script = std::make_shared<std::vector<Step>>(std::move(steps));
    auto next = std::make_shared<size_t>(0);
    auto acted = std::make_shared<bool>(false);
    auto busy = std::make_shared<bool>(false);  // the helpers run nested loops
    guitest::every(30ms, [script, next, acted, busy] {
        // A tick that arrives inside act would find acted already set, take the default done as
        // met and start the next step in the middle of this one.
        if (*busy) return false;
        // Covers an empty script, which would otherwise be indexed below.
        if (*next >= script->size()) return true;
        // The reference stays valid through nested loops because the vector is never changed after
        // the start.
        Step& step = (*script)[*next];
        // The act runs once per step, however many ticks its condition needs.
        if (!*acted) {
            *acted = true;
            *busy = true;
            step.act();
            *busy = false;
        }
        // Tested in the same tick as act, so a step with the default condition takes one tick. A
        // condition that is not yet met is tried again on later ticks.
        if (step.done()) {
            ++*next;
            *acted = false;
        }
        // Ends the timer in the tick that completes the last step, without waiting for another
        // one.
        return *next >= script->size();
    });
}
int run_modal(wxDialog* dialog, std::vector<Step> steps) {
    // The script has to be started first, because show_modal keeps control until the dialog ends.
    // For the same reason one of the steps must close the dialog.
    play(std::move(steps));
    return guitest::show_modal(*dialog);
}

// Gives each test default settings and a visible parent frame. The settings are reset on both
// sides of a test, so neither an earlier test nor a failed one leaks values into the next.
class RecorderConfigDialogTest : public ::testing::Test {
protected:
    void SetUp() override {
        preferences::reset_for_tests();
        parent = new wxFrame(nullptr, wxID_ANY, "Recorder", wxPoint(0, 0), wxSize(300, 200));
        parent->Show();
        guitest::run_for(20ms);
    }
    void TearDown() override {
        // The dialog goes before its parent. A test that deletes the dialog itself must set the
        // pointer to null, or it would be destroyed twice.
        if (dialog) dialog->Destroy();
        parent->Destroy();
        // Destroy on a top-level window only schedules the deletion; the loop has to run for it to
        // happen.
        guitest::run_for(20ms);
        preferences::reset_for_tests();
    }
    // Builds the dialog; shown non-modally when `show` is set.
    RecorderConfigDialog* open(bool show = true) {
        // Allows several calls in one test, each with a fresh dialog. The form is filled from the
        // settings on opening, so a test must store its values before it calls open.
        if (dialog) dialog->Destroy();
        dialog = new RecorderConfigDialog(parent);
        // A fixed place near the corner leaves room for a form at least 830 pixels high, whose
        // buttons must be reachable by the mouse.
        dialog->Move(wxPoint(10, 10));
        if (show) {
            dialog->Show();
            EXPECT_TRUE(guitest::run_until([this] { return dialog->IsShownOnScreen(); }));
            // Gives calls the dialog has deferred, such as selecting the centre frequency, time to
            // run before a test starts typing.
            guitest::run_for(50ms);
        }
        return dialog;
    }
    // Presses "Save Settings" on a non-modal dialog whose form is refused.
    ErrorBox refused_save() {
        ErrorBox seen;
        // Comparing all settings, not just the refused one, also catches a save that stored some
        // values before it hit the failing check.
        const Value before = all_settings();
        // The waiting happens inside the block because the box is intercepted only while the block
        // runs; the click alone may return before the button handler has started.
        wxTEST_DIALOG(
            {
                click(button(dialog, wxID_OK));
                EXPECT_TRUE(guitest::run_until([&] { return !seen.message.empty(); }));
            },
            ExpectErrorBox(&seen));
        EXPECT_EQ(all_settings(), before) << "a refused form stored something";
        EXPECT_TRUE(dialog->IsShown());
        return seen;
    }

    wxFrame* parent = nullptr;
    RecorderConfigDialog* dialog = nullptr;
};

TEST_F(RecorderConfigDialogTest, OpensWithTheStoredDefaults) {
    RecorderConfigDialog* d = open();
    EXPECT_EQ(utf8(d->GetTitle()), "SDR Configuration");
    // At least its fixed size, and large enough to show the buttons.
    EXPECT_GE(d->GetSize().x, 520);
    EXPECT_GE(d->GetSize().y, 830);
    // A button that lies partly outside the dialog could not be relied on for the clicks of the
    // other tests.
    for (int id : {wxID_OK, wxID_CANCEL}) {
        wxButton* b = button(d, id);
        const wxRect on_screen(b->GetScreenPosition(), b->GetSize());
        EXPECT_TRUE(wxRect(d->GetScreenPosition(), d->GetSize()).Contains(on_screen)) << id;
    }
    EXPECT_EQ(text(d->cb_center_freq), "1.1225");
    EXPECT_EQ(items(d->cb_center_freq), (std::vector<std::string>{"1.1225", "6.0", "12.0"}));
    EXPECT_EQ(text(d->cb_bandwidth), "1.5");
    EXPECT_EQ(items(d->cb_bandwidth).size(), 14u);
    EXPECT_TRUE(d->chk_gps->GetValue());
    EXPECT_FALSE(d->wait_gps->GetValue());
    EXPECT_EQ(selected(d->choice_source), "HF1");
    for (wxSlider* s : {d->slider_hf1, d->slider_hf2, d->slider_vhf}) {
        EXPECT_EQ(s->GetMin(), -7);
        EXPECT_EQ(s->GetMax(), 28);
        EXPECT_EQ(s->GetValue(), -7);
        EXPECT_EQ(read_out_of(s), "-7");
    }
    EXPECT_EQ(selected(d->choice_autoadd_threshold), "Disabled");
    // Positions are tenths of the displayed value: 100 reads "10.0". The upper end, 1747, belongs
    // to the default bandwidth of 1.5.
    EXPECT_EQ(d->slider_autoatt_time->GetMin(), 1);
    EXPECT_EQ(d->slider_autoatt_time->GetMax(), 1747);
    EXPECT_EQ(d->slider_autoatt_time->GetValue(), 100);
    EXPECT_EQ(text(d->txt_autoatt_time), "10.0");
    // Tenths again: the range 140 to 180 stands for 14.0 to 18.0, and 160 reads "16.0".
    EXPECT_EQ(d->slider_autoatt_correction->GetMin(), 140);
    EXPECT_EQ(d->slider_autoatt_correction->GetMax(), 180);
    EXPECT_EQ(d->slider_autoatt_correction->GetValue(), 160);
    EXPECT_EQ(read_out_of(d->slider_autoatt_correction), "16.0");
    EXPECT_FALSE(d->chk_preamp->GetValue());
    for (wxChoice* c : {d->choice_ant_hf1, d->choice_ant_hf2, d->choice_ant_vhf}) EXPECT_EQ(selected(c), "OFF");
    EXPECT_EQ(items(d->choice_ant_vhf), (std::vector<std::string>{"OFF", "KTA7", "+12V"}));
    EXPECT_EQ(selected(d->choice_data_width), "16-bit");
    EXPECT_EQ(selected(d->choice_file_format), "Linrad");
    EXPECT_EQ(selected(d->choice_file_split), "No split");
    // Without splitting there is no amount to pick, so the list is both empty and disabled.
    EXPECT_EQ(d->choice_file_split_amount->GetCount(), 0u);
    EXPECT_FALSE(d->choice_file_split_amount->IsEnabled());
    EXPECT_EQ(utf8(button(d, wxID_OK)->GetLabel()), "Save Settings");

    // The deferred calls select the whole centre frequency, caret at the start.
    EXPECT_TRUE(guitest::run_until([d] {
        // Starting from -1 keeps an unset result from passing; 6 is the length of "1.1225".
        long from = -1, to = -1;
        d->cb_center_freq->GetSelection(&from, &to);
        return from == 0 && to == 6;
    }));
    screenshot("recorder_config_default");
}

TEST_F(RecorderConfigDialogTest, OpensStoredValuesAsTheirControlsAllow) {
    struct Case {
        const char* name;
        std::function<void()> store;
        std::function<void(RecorderConfigDialog*)> check;
    };
    const std::vector<Case> cases = {
        {"hold time 0.0", [] { set_pref("input", "autoatt_time_ms", 0.0); },
         [](RecorderConfigDialog* d) {
             // 0.0 would be position 0, below the minimum of 1, so the slider opens at 1 and the
             // text shows 0.1 rather than the stored value.
             EXPECT_EQ(d->slider_autoatt_time->GetValue(), 1);
             EXPECT_EQ(text(d->txt_autoatt_time), "0.1");
         }},
        {"hold time 500 at 1.5 MHz", [] { set_pref("input", "autoatt_time_ms", 500.0); },
         [](RecorderConfigDialog* d) {
             // 500.0 would be position 5000 and is cut to the limit of 1747 for this bandwidth.
             EXPECT_EQ(d->slider_autoatt_time->GetValue(), 1747);
             EXPECT_EQ(text(d->txt_autoatt_time), "174.7");
         }},
        {"correction 13.0", [] { set_pref("input", "autoatt_correction_db", 13.0); },
         [](RecorderConfigDialog* d) {
             EXPECT_EQ(d->slider_autoatt_correction->GetValue(), 140);
             EXPECT_EQ(read_out_of(d->slider_autoatt_correction), "14.0");
             // One key press after the clamping shows that slider and read-out move on from 140,
             // not from the stored 130.
             slide(d->slider_autoatt_correction, WXK_RIGHT, 141);
             EXPECT_TRUE(guitest::run_until([d] { return read_out_of(d->slider_autoatt_correction) == "14.1"; }));
         }},
        {"attenuation out of range",
         [] {
             set_pref("input", "atten_hf2", 40);
             set_pref("input", "atten_vhf", 3);
         },
         [](RecorderConfigDialog* d) {
             // 40 is above the range and is cut to 28, while 3 lies inside and is kept.
             EXPECT_EQ(d->slider_hf2->GetValue(), 28);
             EXPECT_EQ(read_out_of(d->slider_hf2), "28");
             EXPECT_EQ(read_out_of(d->slider_vhf), "3");
             slide(d->slider_vhf, WXK_LEFT, 2);
             EXPECT_TRUE(guitest::run_until([d] { return read_out_of(d->slider_vhf) == "2"; }));
         }},
        {"split by time, amounts follow the kind",
         [] {
             set_pref("path", "file_split", "Split by time (Minutes)");
             set_pref("path", "file_split_time", "30 Minutes");
         },
         [](RecorderConfigDialog* d) {
             EXPECT_TRUE(d->choice_file_split_amount->IsEnabled());
             EXPECT_EQ(items(d->choice_file_split_amount),
                       (std::vector<std::string>{"5 Minutes", "10 Minutes", "15 Minutes", "20 Minutes", "30 Minutes",
                                                 "60 Minutes"}));
             EXPECT_EQ(selected(d->choice_file_split_amount), "30 Minutes");
             choose(d->choice_file_split_amount, d->choice_file_split_amount, "5 Minutes");
             // The stored amount comes back, not the one picked before.
             choose(d->choice_file_split, d->choice_file_split, "Split by size (Gigabytes)");
             // Only a time amount was stored in this case, so the size list falls back to its
             // default.
             EXPECT_EQ(selected(d->choice_file_split_amount), "4.0 GB");
             choose(d->choice_file_split, d->choice_file_split, "Split by time (Minutes)");
             EXPECT_EQ(selected(d->choice_file_split_amount), "30 Minutes");
             choose(d->choice_file_split, d->choice_file_split, "No split");
             EXPECT_EQ(d->choice_file_split_amount->GetCount(), 0u);
             EXPECT_FALSE(d->choice_file_split_amount->IsEnabled());
         }},
        {"integer frequency, empty recent list",
         [] {
             set_pref("adc", "center_freq_mhz", 7);
             set_pref("adc", "center_freq_lru", Value::array());
         },
         [](RecorderConfigDialog* d) {
             // An integer setting is shown without a decimal point, "7" and not "7.0".
             EXPECT_EQ(text(d->cb_center_freq), "7");
             EXPECT_EQ(d->cb_center_freq->GetCount(), 0u);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from the defaults; otherwise the hold time of one case would still be
        // set in the next.
        preferences::reset_for_tests();
        c.store();
        c.check(open());
    }
}

TEST_F(RecorderConfigDialogTest, HoldTimeRangeFollowsTheBandwidth) {
    RecorderConfigDialog* d = open();
    // Going to the top first makes the next, lower limit push the position down.
    slide(d->slider_autoatt_time, WXK_END, 1747);
    EXPECT_EQ(text(d->txt_autoatt_time), "174.7");

    // A pick from the list lowers the limit and pulls the position down.
    choose(d->cb_bandwidth, d->cb_bandwidth, "50.0");
    EXPECT_TRUE(guitest::run_until([d] { return d->slider_autoatt_time->GetMax() == 838; }));
    EXPECT_EQ(d->slider_autoatt_time->GetValue(), 838);
    EXPECT_EQ(text(d->txt_autoatt_time), "83.8");

    // A slower clock raises the limit and leaves the position.
    type(d->cb_bandwidth, "1.1");
    leave_field(d);
    EXPECT_TRUE(guitest::run_until([d] { return d->slider_autoatt_time->GetMax() == 2383; }));
    // 838 still fits below 2383, so raising the limit has no reason to move it.
    EXPECT_EQ(d->slider_autoatt_time->GetValue(), 838);
    EXPECT_EQ(text(d->cb_bandwidth), "1.1");

    // Leaving the field normalises its text; what is not a number becomes the
    // stored bandwidth, with its limit.
    struct Case {
        const char* typed;
        const char* shown;
        int maximum;
    };
    // Texts are cut to one decimal place: 1.25 becomes 1.2 and 12.34 becomes 12.3. "abc" falls
    // back to 1.5 and so to the limit of 1747 seen on opening.
    for (const Case& c :
         std::vector<Case>{{"2", "2.0", 1310}, {"1.25", "1.2", 2184}, {"12.34", "12.3", 852}, {"abc", "1.5", 1747}}) {
        type(d->cb_bandwidth, c.typed);
        leave_field(d);
        EXPECT_TRUE(guitest::run_until([&] { return text(d->cb_bandwidth) == c.shown; }))
            << c.typed << " -> " << text(d->cb_bandwidth);
        // Checked without waiting, so the new limit must be in place by the time the new text is
        // visible.
        EXPECT_EQ(d->slider_autoatt_time->GetMax(), c.maximum) << c.typed;
        EXPECT_EQ(d->slider_autoatt_time->GetMin(), 1) << c.typed;
    }
}

TEST_F(RecorderConfigDialogTest, EditsThroughTheControlsAndSaves) {
    // Opened hidden because run_modal shows the dialog itself.
    open(false);
    RecorderConfigDialog* d = dialog;
    const int rc =
        run_modal(d, {
                         {[d] { type(d->cb_center_freq, " 7.1234567 "); }},
                         {[d] { type(d->cb_bandwidth, "12.34"); }},
                         {[d] { choose(d->choice_source, d->choice_source, "HF1+2"); }},
                         {[d] { choose(d->choice_data_width, d->choice_data_width, "24-bit"); }},
                         {[d] { choose(d->choice_autoadd_threshold, d->choice_autoadd_threshold, "-12dB"); }},
                         {[d] { slide(d->slider_hf1, WXK_END, 28); }},
                         {[d] { slide(d->slider_hf2, WXK_RIGHT, -6); }},
                         {[d] { slide(d->slider_autoatt_time, WXK_HOME, 1); }},
                         {[d] { slide(d->slider_autoatt_correction, WXK_END, 180); }},
                         {[d] { press(d->chk_preamp, WXK_SPACE); }, [d] { return d->chk_preamp->GetValue(); }},
                         {[d] { press(d->wait_gps, WXK_SPACE); }, [d] { return d->wait_gps->GetValue(); }},
                         {[d] { choose(d->choice_ant_vhf, d->choice_ant_vhf, "KTA7"); }},
                         {[d] { choose(d->choice_file_split, d->choice_file_split, "Split by size (Gigabytes)"); }},
                         {[d] { choose(d->choice_file_split_amount, d->choice_file_split_amount, "16.0 GB"); }},
                         {[] { screenshot("recorder_config_dual_linrad"); }},
                         // The click takes the focus from no number field; the bandwidth
                         // was normalised when it lost the focus before.
                         {[d] { click(button(d, wxID_OK)); }},
                     });
    EXPECT_EQ(rc, wxID_OK);

    // The recent list keeps the typed 7.1234567 in front of the old entries, while the frequency
    // itself is stored as 7.12346. Slider positions are turned back into values: 1 becomes 0.1 and
    // 180 becomes 18.0. The VHF attenuation, the HF1 antenna and the split time were not touched
    // and keep their defaults.
    const std::vector<std::pair<std::string, Value>> expected = {
        {"adc/center_freq_lru", Value::parse("[7.1234567, 1.1225, 6.0, 12.0]")},
        {"adc/center_freq_mhz", 7.12346},
        {"adc/bandwidth_mhz", 12.3},
        {"adc/data_width", "24-bit"},
        {"adc/gps_freq_control", true},
        {"adc/wait_gps_lock", true},
        {"input/signal_source", "HF1+2"},
        {"input/atten_hf1", 28},
        {"input/atten_hf2", -6},
        {"input/atten_vhf", -7},
        {"input/autoatt_threshold", "-12dB"},
        {"input/autoatt_time_ms", 0.1},
        {"input/autoatt_correction_db", 18.0},
        {"input/vhf_preamp", true},
        {"input/antenna_hf1", "OFF"},
        {"input/antenna_vhf", "KTA7"},
        {"path/file_format", "Linrad"},
        {"path/file_split", "Split by size (Gigabytes)"},
        {"path/file_split_size", "16.0 GB"},
        {"path/file_split_time", "10 Minutes"},
    };
    for (const auto& [name, value] : expected) {
        const auto slash = name.find('/');
        const Value stored = get_pref(name.substr(0, slash), name.substr(slash + 1));
        EXPECT_EQ(stored, value) << name;
        // Numbers can compare equal and still differ in type, as 28 and 28.0 do, so the type is
        // checked separately.
        EXPECT_EQ(stored.type(), value.type()) << name;
    }
}

TEST_F(RecorderConfigDialogTest, RefusedSavesShowTheFirstFailingCheckAndKeepTheInput) {
    struct Case {
        const char* name;
        std::function<void(RecorderConfigDialog*)> edit;
        const char* title;
        const char* message;
    };
    // Each edit breaks a rule on top of the defaults, which are Linrad, 16-bit and HF1. That is
    // why choosing a threshold alone is enough to clash with the data width.
    const std::vector<Case> cases = {
        {"centre frequency not a number", [](RecorderConfigDialog* d) { type(d->cb_center_freq, "1,5"); },
         "Illegal Value", "Illegal value for Center Frequency"},
        {"centre frequency out of range", [](RecorderConfigDialog* d) { type(d->cb_center_freq, "250.001"); },
         "Illegal Value", "Center Frequency must be in the range 0..250 MHz"},
        {"bandwidth too low",
         [](RecorderConfigDialog* d) {
             type(d->cb_bandwidth, "1.04");
             leave_field(d);
         },
         "Illegal Value", "Bandwidth must be at least 1.1 MHz"},
        {"infinite bandwidth",
         [](RecorderConfigDialog* d) {
             // Leaving the field replaces "abc" by the stored bandwidth, so that text could never
             // be refused. "inf" gets past that step and has to be caught by the save.
             type(d->cb_bandwidth, "inf");
             leave_field(d);
         },
         "Illegal Value", "Illegal value for Bandwidth"},
        {"dual channel in Winrad",
         [](RecorderConfigDialog* d) {
             choose(d->choice_source, d->choice_source, "HF1+2");
             choose(d->choice_file_format, d->choice_file_format, "Winrad");
         },
         "Illegal Choice", "Dual-channel recording is only possible in Linrad format"},
        {"automatic attenuation at 16 bits",
         [](RecorderConfigDialog* d) { choose(d->choice_autoadd_threshold, d->choice_autoadd_threshold, "-6dB"); },
         "Illegal Combination", "Automatic attenuation feature requires 24-bit data width"},
        {"both choice rules broken",
         [](RecorderConfigDialog* d) {
             // Breaks the data width rule and the format rule together; the expected message shows
             // that the format rule is checked first.
             choose(d->choice_autoadd_threshold, d->choice_autoadd_threshold, "-6dB");
             choose(d->choice_source, d->choice_source, "HF1+2");
             choose(d->choice_file_format, d->choice_file_format, "Winrad");
         },
         "Illegal Choice", "Dual-channel recording is only possible in Linrad format"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecorderConfigDialog* d = open();
        c.edit(d);
        // Read back after the edit instead of taken from the typed text, because leaving the
        // bandwidth field may already have rewritten it.
        const std::string center = text(d->cb_center_freq);
        const std::string bandwidth = text(d->cb_bandwidth);
        const ErrorBox box = refused_save();
        EXPECT_EQ(box.title, c.title);
        EXPECT_EQ(box.message, c.message);
        // Masking and comparing requires both flags; a plain test of the mask would pass with only
        // one of them.
        EXPECT_EQ(box.style & (wxOK | wxICON_ERROR), wxOK | wxICON_ERROR);
        EXPECT_EQ(text(d->cb_center_freq), center);
        EXPECT_EQ(text(d->cb_bandwidth), bandwidth);
    }
}

TEST_F(RecorderConfigDialogTest, RefusedSaveStillShowsTheClampedHoldTime) {
    RecorderConfigDialog* d = open();
    slide(d->slider_autoatt_time, WXK_END, 1747);
    // Two channels in Winrad format guarantee the refusal, whatever happens to the hold time.
    choose(d->choice_source, d->choice_source, "HF1+2");
    choose(d->choice_file_format, d->choice_file_format, "Winrad");
    // Typed, and the focus stays in the field: on_save reads the text as typed.
    type(d->cb_bandwidth, "50");
    ErrorBox box;
    // The button event is sent directly because a real click would take the focus from the field
    // and turn "50" into "50.0" before the save.
    wxTEST_DIALOG(
        {
            wxCommandEvent save(wxEVT_BUTTON, wxID_OK);
            save.SetEventObject(button(d, wxID_OK));
            d->ProcessWindowEvent(save);
        },
        ExpectErrorBox(&box));
    EXPECT_EQ(box.title, "Illegal Choice");
    EXPECT_EQ(text(d->cb_bandwidth), "50");
    // The save applied the limit for 50 before it was refused: the position falls from 1747 to 838
    // in the form, while the stored hold time stays at its default of 10.0.
    EXPECT_EQ(d->slider_autoatt_time->GetMax(), 838);
    EXPECT_EQ(d->slider_autoatt_time->GetValue(), 838);
    EXPECT_EQ(text(d->txt_autoatt_time), "83.8");
    EXPECT_EQ(get_pref("input", "autoatt_time_ms"), Value(10.0));
}

TEST_F(RecorderConfigDialogTest, ChoiceWithoutSelectionKeepsItsStoredText) {
    // "+5V" is not among the offered entries OFF, KTA7 and +12V, so the control opens with no
    // selection.
    set_pref("input", "antenna_vhf", "+5V");
    set_pref("path", "file_split", "Split by size (Gigabytes)");
    set_pref("path", "file_split_size", "3.0 GB");
    open(false);
    EXPECT_EQ(dialog->choice_ant_vhf->GetSelection(), wxNOT_FOUND);
    EXPECT_EQ(dialog->choice_file_split_amount->GetSelection(), wxNOT_FOUND);
    // Saves without touching a control. Writing the empty selection back would wipe out the two
    // stored texts.
    const int rc = run_modal(dialog, {{[this] { click(button(dialog, wxID_OK)); }}});
    EXPECT_EQ(rc, wxID_OK);
    EXPECT_EQ(get_pref("input", "antenna_vhf"), Value("+5V"));
    EXPECT_EQ(get_pref("path", "file_split_size"), Value("3.0 GB"));
}

TEST_F(RecorderConfigDialogTest, CancelEscapeAndTheCloseBoxStoreNothing) {
    const Value before = all_settings();
    struct Case {
        const char* name;
        std::function<void(RecorderConfigDialog*)> leave;
    };
    const std::vector<Case> cases = {
        {"Cancel", [](RecorderConfigDialog* d) { click(button(d, wxID_CANCEL)); }},
        {"Escape", [](RecorderConfigDialog* d) { press(d->cb_center_freq, WXK_ESCAPE); }},
        {"close box", [](RecorderConfigDialog* d) { d->Close(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecorderConfigDialog* d = open(false);
        // Changes a text, a slider and a choice before leaving, so that a store on any of these
        // paths would show up in the comparison.
        const int rc = run_modal(d, {
                                        {[d] { type(d->cb_center_freq, "99"); }},
                                        {[d] { slide(d->slider_hf1, WXK_END, 28); }},
                                        {[d] { choose(d->choice_source, d->choice_source, "VHF"); }},
                                        {[&c, d] { c.leave(d); }},
                                    });
        // All three ways out must give the same result code, since a caller can tell a save from a
        // dismissal by it.
        EXPECT_EQ(rc, wxID_CANCEL);
        EXPECT_EQ(all_settings(), before);
    }
}

// Run under the sanitizers: a deferred call or handler that outlives the
// dialog touches freed memory or a half-destroyed dialog.
TEST_F(RecorderConfigDialogTest, DestroyedWhileOpenLeavesNothingBehindThatRuns) {
    const Value before = all_settings();
    // Gone before the loop ran its deferred calls.
    delete new RecorderConfigDialog(parent);
    // Destroyed while the bandwidth field has the focus: the toolkit takes the
    // focus from it while the window is torn down.
    RecorderConfigDialog* d = open();
    // Leaves text that still has to be replaced, so the loss of focus during destruction meets a
    // field with work pending.
    type(d->cb_bandwidth, "abc");
    // Cleared before the delete so that TearDown does not destroy the dialog a second time.
    dialog = nullptr;
    // A direct delete tears the window down at once, whereas Destroy could put it off until the
    // loop runs.
    delete d;
    // Runs the loop so that any call still queued for the two dead dialogs would be carried out
    // now, within this test.
    guitest::run_for(100ms);
    EXPECT_EQ(all_settings(), before);
}

TEST_F(RecorderConfigDialogTest, OpenedFromTheMainWindowSavedAndTheSummaryFollows) {
    // This window is not known to the fixture, so the test has to destroy it itself at the end.
    auto* window = new TQV650RecorderDialog(nullptr);
    window->Show();
    ASSERT_TRUE(guitest::run_until([window] { return window->IsShownOnScreen(); }));
    auto summary = [window] { return utf8(window->current_config->GetValue()); };
    EXPECT_EQ(summary(), "Recording HF1, Center: 1.1225 MHz, Bandwidth: 1.5 MHz, 16-bit, Linrad format.");

    // Filled in by the first step and used by the later ones through a reference, so it must stay
    // in scope until the script is over.
    RecorderConfigDialog* d = nullptr;
    // Uses play and not run_modal, because here the main window opens the dialog. The script must
    // be running before the click, as the modal loop would otherwise hold up the test.
    play({
        {[] {},
         [&d] {
             for (wxWindow* w : wxTopLevelWindows) {
                 auto* found = dynamic_cast<RecorderConfigDialog*>(w);
                 // The dialog is listed as a top-level window as soon as it exists; waiting for
                 // IsModal makes sure its own loop is running before the first input.
                 if (found && found->IsModal()) d = found;
             }
             return d != nullptr;
         }},
        {[&d] { type(d->cb_center_freq, "7.05"); }},
        {[&d] { type(d->cb_bandwidth, "2"); }},
        {[&d] { leave_field(d); }, [&d] { return text(d->cb_bandwidth) == "2.0"; }},
        {[&d] { choose(d->choice_source, d->choice_source, "VHF"); }},
        {[&d] { choose(d->choice_data_width, d->choice_data_width, "24-bit"); }},
        {[&d] { choose(d->choice_file_format, d->choice_file_format, "Winrad"); }},
        {[&d] { click(button(d, wxID_OK)); }},
    });
    click(window->config_settings);
    // The summary changes only after the dialog was saved, so this waits for the whole script and
    // for the main window to read the settings again.
    EXPECT_TRUE(guitest::run_until([&] {
        return summary() == "Recording VHF, Center: 7.05 MHz, Bandwidth: 2.0 MHz, 24-bit, Winrad format.";
    })) << summary();
    EXPECT_EQ(get_pref("adc", "center_freq_lru"), Value::parse("[7.05, 1.1225, 6.0, 12.0]"));
    window->Destroy();
    guitest::run_for(50ms);
}

}  // namespace
