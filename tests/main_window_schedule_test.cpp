// The main window's scheduler under Xvfb: arming and disarming through the
// buttons, what is stored, the controls while armed and the countdown
// driven by the window's fake UTC clock.
#include <gtest/gtest.h>
#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/textctrl.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "gui_harness.h"
#include "main_window.h"
#include "main_window_log.h"
#include "preferences.h"

namespace {

using namespace std::chrono_literals;

std::string text_of(wxTextCtrl* ctrl) { return ctrl->GetValue().utf8_string(); }

// Deferred calls wait until the test runs them: a start stays in its steps.
class HeldDeferral : public main_window::Deferral {
public:
    // The delay is ignored and nothing starts a timer. Calls queue in the order they were made,
    // and a test decides when they come due.
    void call_later(std::chrono::milliseconds, std::function<void()> func) override {
        calls.push_back(std::move(func));
    }
    void cancel_all() override { calls.clear(); }
    void run_all() {
        // The queue is moved out before the calls run, so a step that defers the next one adds it
        // to the fresh queue, not to the vector being walked. That next step then waits for
        // another run_all.
        auto due = std::move(calls);
        calls.clear();
        for (auto& func : due) func();
    }
    std::vector<std::function<void()>> calls;
};

class MainWindowScheduleTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The window reads the preferences while it is built, so the reset has to come first.
        preferences::reset_for_tests();
        main_window::Seams seams;
        seams.utc_clock = clock.function();
        // The window's seams take over the ownership, so the raw pointer is fetched before the
        // move. It is valid only as long as the window side keeps the object.
        auto held = std::make_unique<HeldDeferral>();
        deferral = held.get();
        seams.deferral = std::move(held);
        window = new TQV650RecorderDialog(nullptr, std::move(seams));
        window->Show();
        ASSERT_TRUE(guitest::run_until([this] { return window->IsShownOnScreen(); }));
        // Drops the lines logged during construction, such as "Ready.", so that a test can compare
        // the whole log with its own lines.
        window->status->Clear();
    }

    void TearDown() override {
        // wxWidgets deletes a destroyed top-level window later, from the event loop. Waiting for
        // the empty list keeps one test's window out of the next test.
        window->Destroy();
        EXPECT_TRUE(guitest::run_until([] { return wxTopLevelWindows.IsEmpty(); }));
        preferences::reset_for_tests();
    }

    // ChangeValue sends no text event, unlike SetValue, so filling a field runs no handler.
    void type(wxTextCtrl* ctrl, const std::string& text) { ctrl->ChangeValue(wxString::FromUTF8(text)); }

    // Enabled state of the scheduler's and the recording's controls.
    std::vector<bool> control_states() const {
        // The tests compare this list by position: scheduler on and off, recording on and off,
        // then the five input fields.
        return {window->btn_sched_en->IsEnabled(),    window->btn_sched_dis->IsEnabled(),
                window->btn_record_en->IsEnabled(),   window->btn_record_dis->IsEnabled(),
                window->start_ctrl->IsEnabled(),      window->stop2_ctrl->IsEnabled(),
                window->chk_top_of_hour->IsEnabled(), window->chk_schedule_repeat->IsEnabled(),
                window->toh_before_ctrl->IsEnabled()};
    }

    // Less than a minute before midnight, so the morning windows of these tests fall on the next
    // UTC day.
    guitest::FakeUtcClock clock{guitest::FakeUtcClock::utc(2026, 3, 4, 23, 59, 7)};
    TQV650RecorderDialog* window = nullptr;
    HeldDeferral* deferral = nullptr;
};

TEST_F(MainWindowScheduleTest, RefusedArmingLogsTheFirstErrorAndChangesNothing) {
    // Hour 24 is out of range. The second start time is given without a stop time, yet the log
    // must hold just the one line about the format.
    type(window->start_ctrl, "24:00");
    type(window->start2_ctrl, "09:00");
    const std::vector<bool> idle = control_states();
    ASSERT_TRUE(guitest::click(window->btn_sched_en));
    EXPECT_EQ(text_of(window->status), "[23:59:07 UTC] Invalid time format. Use HH:MM or HH:MM:SS.\n");
    wxTextAttr attr;
    // Position 1 lies inside the first line, so this reads the colour that line was written in.
    ASSERT_TRUE(window->status->GetStyle(1, attr));
    EXPECT_EQ(attr.GetTextColour(), wxColour(200, 0, 0));
    EXPECT_FALSE(window->scheduler.schedule_enabled);
    EXPECT_EQ(control_states(), idle);
    // Both typed values must stay out of the store when arming is refused: it still gives the
    // defaults, "06:00" and an empty string.
    EXPECT_EQ(preferences::get_pref("timer", "start"), "06:00");
    EXPECT_EQ(preferences::get_pref("timer", "start2"), "");
}

TEST_F(MainWindowScheduleTest, ArmedWindowCountsDownLocksItsFieldsAndDisarms) {
    preferences::set_pref("tasks_post", "enable_schedule", true);
    // The blanks around the time and the sign and leading zero in " +060" below are accepted. The
    // start time is stored with its blanks, the seconds without theirs.
    type(window->start_ctrl, " 6:00 ");
    type(window->start2_ctrl, "22:00");
    type(window->stop2_ctrl, "23:00");
    ASSERT_TRUE(guitest::set_checked(window->chk_top_of_hour, true));
    type(window->toh_before_ctrl, " +060");
    ASSERT_TRUE(guitest::click(window->btn_sched_en));

    EXPECT_EQ(mwtest::messages(window->status),
              (std::vector<std::string>{
                  "One-time recording schedule enabled.",
                  "Top-of-hour recording from 60 seconds before until 120 seconds after each full hour.",
                  "Tasks are scheduled after end of each recording."}));
    EXPECT_TRUE(window->scheduler.schedule_enabled);
    // The first interval keeps its default stop, 08:00. From 06:00 to 08:00 there are three full
    // hours (6, 7, 8) and from 22:00 to 23:00 two (22, 23), which makes five windows out of two
    // intervals.
    EXPECT_EQ(window->scheduler.schedule_windows.size(), 5u);
    EXPECT_EQ(window->scheduler.schedule_intervals_total, 2);
    EXPECT_TRUE(window->scheduler.schedule_post_tasks_enabled);
    EXPECT_EQ(preferences::get_pref("timer", "start"), " 6:00 ");
    EXPECT_EQ(preferences::get_pref("timer", "stop2"), "23:00");
    EXPECT_EQ(preferences::get_pref("timer", "top_of_hour"), true);
    EXPECT_EQ(preferences::get_pref("timer", "top_of_hour_seconds_before"), "+060");
    // Only "Disable Scheduler" is usable; the fields are read-only.
    EXPECT_EQ(control_states(), (std::vector<bool>{false, true, false, false, false, false, false, false, false}));

    // 23:59:07 to the first window at 05:59:00: 5 h 59 min 53 s.
    window->check_schedule();
    // 359 minutes 53 seconds is shown rounded, as 360 minutes.
    EXPECT_EQ(text_of(window->status2), "Starting in 6 hours 0 minutes.");
    // 30 seconds before the window that opens at 05:59:00, so the text now counts in seconds.
    clock.set(guitest::FakeUtcClock::utc(2026, 3, 5, 5, 58, 30));
    window->check_schedule();
    EXPECT_EQ(text_of(window->status2), "Starting in 30 seconds.");
    guitest::screenshot_if_asked("main_window_schedule_armed");

    window->status->Clear();
    ASSERT_TRUE(guitest::click(window->btn_sched_dis));
    EXPECT_EQ(mwtest::messages(window->status), std::vector<std::string>{"One-time recording schedule disabled."});
    EXPECT_FALSE(window->scheduler.schedule_enabled);
    EXPECT_FALSE(window->scheduler.schedule_post_tasks_enabled);  // no pre-recording tasks had run
    EXPECT_EQ(text_of(window->status2), "");
    // The last entry, the seconds field, comes back enabled because the top-of-hour box is still
    // checked.
    EXPECT_EQ(control_states(), (std::vector<bool>{true, false, true, false, true, true, true, true, true}));
}

TEST_F(MainWindowScheduleTest, StartStillInItsStepsWhenTheWindowEndsIsDroppedAndTheOneTimeScheduleEnds) {
    type(window->start_ctrl, "06:00:00");
    type(window->stop_ctrl, "06:00:05");
    clock.set(guitest::FakeUtcClock::utc(2026, 3, 5, 5, 59, 50));
    ASSERT_TRUE(guitest::click(window->btn_sched_en));
    const std::vector<bool> armed = control_states();

    clock.set(guitest::FakeUtcClock::utc(2026, 3, 5, 6, 0, 1));
    // One second into the window of 06:00:00 to 06:00:05 the start begins. Its first step stays in
    // the held queue, so the start is pending while nothing records yet.
    window->check_schedule();
    EXPECT_TRUE(window->scheduler.schedule_recording_started);
    EXPECT_TRUE(window->sequence->recording_start_pending());
    EXPECT_EQ(deferral->calls.size(), 1u);
    EXPECT_FALSE(window->sequence->recording);

    window->status->Clear();
    clock.set(guitest::FakeUtcClock::utc(2026, 3, 5, 6, 0, 6));
    // One second past the end of the window. The pending start has to be given up here, otherwise
    // the held step below would go on to connect and record outside the schedule.
    window->check_schedule();
    EXPECT_FALSE(window->sequence->recording_start_pending());
    deferral->run_all();  // the dropped start's first step comes due: nothing happens
    EXPECT_TRUE(deferral->calls.empty());
    EXPECT_FALSE(window->sequence->recording);
    EXPECT_FALSE(window->tqv650control->connected());
    // The single interval counts as done although nothing was recorded, and without the daily
    // repeat that ends the schedule.
    EXPECT_EQ(window->scheduler.schedule_intervals_done, 1);
    EXPECT_FALSE(window->scheduler.schedule_enabled);
    EXPECT_EQ(mwtest::messages(window->status), std::vector<std::string>{"One-time recording schedule disabled."});
    EXPECT_EQ(text_of(window->status2), "");
    EXPECT_NE(control_states(), armed);
    EXPECT_TRUE(window->btn_sched_en->IsEnabled());
    EXPECT_TRUE(window->btn_record_en->IsEnabled());
}

}  // namespace
