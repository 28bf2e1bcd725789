// Main window: the scheduler. Its logic is schedule::Scheduler; the window
// reads the fields, feeds the scheduler the UTC clock once per status run
// and carries out the actions it answers with.
#include <wx/checkbox.h>
#include <wx/textctrl.h>

#include "dialog_support.h"
#include "main_window.h"
#include "preferences.h"

namespace {

using dialog_support::ui;
using dialog_support::utf8;

// Runs the scheduler's answers in list order, each call returning before the next action begins.
// The switch has no default, so a kind without a case has no effect. Disarm nests: it goes through
// schedule_disable back into this function with a second list, which is worked off before the rest
// of the first.
void carry_out(TQV650RecorderDialog& window, const std::vector<schedule::Action>& actions) {
    using schedule::Action;
    for (const Action& action : actions) {
        switch (action.kind) {
            case Action::Log:
                window.log(action.text, action.level);
                break;
            case Action::RunPreTasks: {
                // The guard lives until the closing brace of this case, so it spans the whole task
                // run and is released before the next action. check_schedule returns at once while
                // scheduler.busy(), so a status run arriving in between starts no second round of
                // actions.
                schedule::Scheduler::Busy busy(window.scheduler);
                window.run_tasks("tasks_pre", {"schedule"});
                break;
            }
            case Action::RunPostTasks: {
                schedule::Scheduler::Busy busy(window.scheduler);
                window.run_tasks("tasks_post", {"schedule"});
                break;
            }
            case Action::BeginFolderSession:
                window.tqv650control->begin_folder_session();
                break;
            case Action::EndFolderSession:
                window.tqv650control->end_folder_session();
                break;
            case Action::StartRecording:
                window.recording_start_schedule();
                break;
            case Action::StopRecording: {
                // Also cancels a start still in its steps: overtaken by the window's
                // end, it must not leave a recording that nothing stops.
                schedule::Scheduler::Busy busy(window.scheduler);
                window.recording_stop();
                break;
            }
            case Action::Disarm:
                window.schedule_disable();
                break;
            case Action::UpdateControls:
                window.update_buttons();
                window.update_hibernation_setting();
                break;
            case Action::SetStatus2:
                window.status2->SetValue(ui(action.text));
                break;
        }
    }
}

}  // namespace

std::optional<main_window::TimeOfDay> TQV650RecorderDialog::parse_time(const std::string& text) {
    return schedule::parse_time(text);
}

std::optional<std::int64_t> TQV650RecorderDialog::parse_seconds(const std::string& text) {
    return schedule::parse_seconds(text);
}

std::vector<main_window::ScheduleWindow> TQV650RecorderDialog::get_schedule_windows(
    const main_window::TimeOfDay& start_time, const main_window::TimeOfDay& stop_time, bool top_of_hour,
    std::optional<std::int64_t> seconds_before, std::optional<std::int64_t> seconds_after) {
    // An absent offset counts as 0 seconds.
    return schedule::get_schedule_windows(start_time, stop_time, top_of_hour, seconds_before.value_or(0),
                                          seconds_after.value_or(0));
}

void TQV650RecorderDialog::schedule_enable() {
    schedule::SchedulerFields fields;
    fields.start = utf8(start_ctrl->GetValue());
    fields.stop = utf8(stop_ctrl->GetValue());
    fields.start2 = utf8(start2_ctrl->GetValue());
    fields.stop2 = utf8(stop2_ctrl->GetValue());
    fields.repeat = chk_schedule_repeat->GetValue();
    fields.top_of_hour = chk_top_of_hour->GetValue();
    fields.seconds_before = utf8(toh_before_ctrl->GetValue());
    fields.seconds_after = utf8(toh_after_ctrl->GetValue());
    // Everything is checked before anything changes: when the fields are refused, the error is
    // logged and neither the stored timer preferences nor the scheduler is touched.
    const schedule::ArmResult result = schedule::arm(fields, schedule::read_task_settings());
    if (!result.ok()) {
        log(result.error, "error");
        return;
    }
    // Stored before enabling, because check_schedule and schedule_disable take the repeat setting
    // from the timer preferences, not from the checkbox.
    schedule::store_timer_prefs(result.arming.prefs);
    carry_out(*this, scheduler.enable(result.arming));
}

void TQV650RecorderDialog::schedule_disable() {
    // A scheduled start still in its steps ends with the schedule.
    sequence->cancel_recording_start();
    // Held to the end of the function, so it also covers actions for which carry_out takes no
    // guard of its own. A task or stop action in the list takes a second guard inside this one.
    schedule::Scheduler::Busy busy(scheduler);
    carry_out(*this, scheduler.disable(preferences::get_pref_bool("timer", "repeat")));
}

void TQV650RecorderDialog::check_schedule() {
    // The busy test keeps a check from overlapping actions that are still being carried out.
    if (!scheduler.schedule_enabled || scheduler.busy()) return;
    schedule::Scheduler::CheckInput input;
    // Whole seconds since the epoch, rounded down: 11:59:59.900 still counts as 11:59:59, so a
    // time is not reached early.
    input.now_s = std::chrono::floor<std::chrono::seconds>(utc_now()).time_since_epoch().count();
    // The recording and folder session states are sampled before any action of this round runs;
    // changes those actions make are seen by the next check.
    input.recording = sequence->recording;
    input.folder_session_active = tqv650control->folder_session_active();
    input.repeat = preferences::get_pref_bool("timer", "repeat");
    carry_out(*this, scheduler.check(input));
}
