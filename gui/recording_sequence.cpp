/*
 * Takes a recording from the start request to the post-recording tasks as a small state machine on
 * one thread. The flags recording, start_pending_ and stopping_ say which phase it is in, and
 * start_token_ ties a deferred call to the start it belongs to. A start passes through three
 * deferred steps, and a refusal by the controller ends it. While a recording runs, status_run
 * polls the controller and may end it through abort_on_error; recording_stop is the regular end.
 * Task runs are modal and can let other events in, so the flags keep these paths apart.
 */
#include "recording_sequence.h"

#include <filesystem>
#include <system_error>
#include <utility>

#include "crash_report.h"
#include "preferences.h"
#include "recording_status.h"

namespace recording_sequence {

namespace {

// The error_code overload makes a path that cannot be queried count as missing instead of
// throwing.
bool is_existing_directory(const std::string& path) {
    std::error_code ec;
    return !path.empty() && std::filesystem::is_directory(std::filesystem::u8path(path), ec);
}

// Counts a run of something the scheduler must not interrupt.
class Counted {
public:
    // The destructor counts down, so the count is right again even when a task run throws. A copy
    // would count down twice, so copying is deleted.
    explicit Counted(int& counter) : counter_(counter) { ++counter_; }
    ~Counted() { --counter_; }
    Counted(const Counted&) = delete;
    Counted& operator=(const Counted&) = delete;

private:
    int& counter_;
};

}  // namespace

Sequence::Sequence(TQV650Control& control, schedule::Scheduler& scheduler, View& view, Deferral& deferral,
                   UtcClock utc_clock)
    : control_(control), scheduler_(scheduler), view_(view), deferral_(deferral), utc_clock_(std::move(utc_clock)) {}

// ---------------------------------------------------------------------------
// Start

bool Sequence::begin_recording_start() {
    // recording stays true until a stop has finished its tasks, so a start during the stop is
    // refused here as well.
    if (recording || start_pending_) return false;
    start_pending_ = true;
    ++start_token_;
    return true;
}

void Sequence::cancel_recording_start() {
    // Moving the token on makes a step still queued for the old start return at once, even when a
    // new start is pending by then.
    ++start_token_;
    // This return protects a running recording: recording_stop calls this method first, and with
    // no start pending the receiver must stay up.
    if (!start_pending_) return;
    start_pending_ = false;
    // What the start has opened so far goes again; a recording never began.
    if (!recording && control_.connected()) {
        control_.shutdown();
        view_.set_data_polling(false);
    }
    view_.update_buttons(false);
}

void Sequence::defer_start_step(std::chrono::milliseconds delay, std::uint64_t token, void (Sequence::*step)()) {
    deferral_.call_later(delay, [this, token, step] {
        if (token != start_token_ || !start_pending_) return;  // cancelled meanwhile
        view_.run_guarded("Recording start", [this, step] {
            try {
                (this->*step)();
            } catch (...) {
                // A step that fails part-way ends the start: what it opened goes
                // again and the controls come back, so that the next start is free.
                cancel_recording_start();
                throw;
            }
        });
    });
}

void Sequence::recording_start_button() {
    if (!begin_recording_start()) return;
    // Copied before the tasks run: their dialog is modal, so this start can be cancelled, and
    // another one begun, before run_tasks returns.
    const std::uint64_t token = start_token_;
    scheduler_.manual_start();
    view_.update_buttons(true);
    if (preferences::get_pref_bool("tasks_pre", "enable_manual")) run_tasks("tasks_pre", {"manual"});
    if (token != start_token_) return;  // cancelled while the tasks ran
    defer_start_step(std::chrono::milliseconds(100), token, &Sequence::recording_start_step1);
}

// The scheduler's task flags are left alone here, so recording_stop can still choose the scheduled
// tasks. No task run comes before the deferral, so the token needs no second check.
void Sequence::recording_start_schedule() {
    if (!begin_recording_start()) return;
    view_.update_buttons(true);
    defer_start_step(std::chrono::milliseconds(100), start_token_, &Sequence::recording_start_step1);
}

void Sequence::recording_start_step1() {
    view_.clear_status_log();
    view_.set_status_line("");
    const std::string destination = view_.destination_path();
    if (!is_existing_directory(destination)) {
        view_.log("Destination path " + destination + " does not exist.", "error");
        // The controller has not been prepared or connected yet, so clearing the flag is enough
        // and no shut-down is needed.
        start_pending_ = false;
        view_.update_buttons(false);
        return;
    }
    preferences::set_pref("path", "output_path", destination);
    preferences::set_pref("path", "create_sub_folder", view_.create_sub_folder());

    if (preferences::get_pref_bool("diag", "show_overflow_count")) {
        next_overflow_diag_time = recording_status::first_overflow_due(utc_clock_(), overflow_update_interval_minutes);
        view_.log("Diag: Show overflow count enabled.", "info");
    } else {
        next_overflow_diag_time.reset();
    }

    // Nothing of an earlier recording may show up in this one's last line.
    tqv650_status.reset();
    // Taken before the controller prepares; recording_stop compares against it to tell whether
    // this recording named a new file.
    file_path_at_start_ = control_.get_file_path_for_tasks();

    if (!control_.prepare()) {
        start_pending_ = false;
        view_.update_buttons(false);
        return;
    }
    view_.log("Preparing TQV650...", "info");
    defer_start_step(std::chrono::milliseconds(50), start_token_, &Sequence::recording_start_step2);
}

void Sequence::recording_start_step2() {
    if (!control_.connect()) {
        recording = false;
        start_pending_ = false;
        view_.update_buttons(false);
        view_.log("Aborted due to error.", "error");
        return;
    }
    view_.log("Configuring TQV650...", "info");
    defer_start_step(std::chrono::milliseconds(50), start_token_, &Sequence::recording_start_step3);
}

void Sequence::recording_start_step3() {
    control_.startup();
    view_.set_data_polling(true);
    view_.log("Ready to record.", "info");
    control_.enable_recording();
    // The flags change after the last controller call: if one of those throws, the start is still
    // pending and cancel_recording_start can shut the receiver down.
    start_pending_ = false;
    recording = true;
    view_.update_buttons(false);
    view_.update_hibernation_setting();
}

// ---------------------------------------------------------------------------
// Stop

void Sequence::recording_stop(bool with_post_tasks) {
    cancel_recording_start();
    if (!recording || stopping_) return;
    // Set before the work begins because the task dialog below can let events through, and a
    // second stop must then return at the test above.
    stopping_ = true;
    schedule::Scheduler::Busy busy(scheduler_);
    try {
        // Whether this recording wrote a file: a writer is open now, or the
        // controller names another file than before the start.
        const bool opened_file = control_.writer_active() || control_.get_file_path_for_tasks() != file_path_at_start_;
        control_.disable_recording();
        view_.log("Recording stopped.", "info");
        view_.log("Shutting down TQV650.", "info");
        control_.shutdown();
        view_.set_data_polling(false);
        view_.log(recording_status::final_status_line(tqv650_status), "info");
        view_.set_status_line("");

        // Read after the shut-down, so an error latched during it also withholds the "success"
        // condition.
        const bool success = !control_.error_occurred();
        // Without a new file the tasks get an empty path rather than that of an earlier recording.
        const std::string path = opened_file ? control_.get_file_path_for_tasks() : std::string();
        if (!with_post_tasks) {
            if (scheduler_.schedule_post_tasks_enabled || preferences::get_pref_bool("tasks_post", "enable_manual"))
                view_.log("Tasks after end of recording skipped: the recorder is ending.", "warning");
        } else if (scheduler_.schedule_post_tasks_enabled) {
            view_.log("Executing tasks after end of recording.", "info");
            std::vector<std::string> conditions = {"schedule"};
            if (success) conditions.push_back("success");
            run_tasks("tasks_post", conditions, path);
        } else if (preferences::get_pref_bool("tasks_post", "enable_manual")) {
            std::vector<std::string> conditions = {"manual"};
            if (success) conditions.push_back("success");
            run_tasks("tasks_post", conditions, path);
        }
    } catch (...) {
        // The stop always ends with the window idle; the failure is shown.
        stopping_ = false;
        recording = false;
        view_.log("Recording stop failed: " + crash_report::current_exception_message(), "error");
        view_.update_hibernation_setting();
        view_.update_buttons(false);
        return;
    }
    view_.log("Ready.", "info");
    // Both flags fall after the tasks, which keeps new starts out and stop_or_tasks_running true
    // until then.
    stopping_ = false;
    recording = false;
    view_.update_hibernation_setting();
    view_.update_buttons(false);
}

void Sequence::run_tasks(const std::string& tasks_key, const std::vector<std::string>& condition_list,
                         const std::string& path_input) {
    // A count rather than a flag, so that when runs overlap, the end of one does not make the
    // other look finished.
    Counted running(task_runs_);
    schedule::Scheduler::Busy busy(scheduler_);
    // The dialog and its summary are gone by now (it closes by itself): a
    // failed task must show in the log, which is still there in the morning.
    if (view_.show_tasks(tasks_key, condition_list, path_input)) view_.log("Tasks completed with errors.", "warning");
    view_.log("tasks done", "info");
}

// ---------------------------------------------------------------------------
// Status run

void Sequence::status_run() {
    if (!recording) return;

    // Kept in the member because recording_stop builds its last status line from the latest poll;
    // a poll without a result empties it.
    tqv650_status = control_.poll_status();
    if (!tqv650_status) return;
    view_.set_status_line(recording_status::get_status_string(*tqv650_status, false));

    if (tqv650_status->error) {
        abort_on_error();
        return;
    }

    // The next due time is counted from the last one, not from now, so the rhythm does not drift:
    // with five minutes, a report due at 12:05:00 and made at 12:05:01 is followed by one due at
    // 12:10:00. After a long gap, each run catches up by one interval.
    if (next_overflow_diag_time && utc_clock_() > *next_overflow_diag_time) {
        *next_overflow_diag_time += std::chrono::minutes(overflow_update_interval_minutes);
        if (const auto line = recording_status::overflow_report(control_.get_overflow_count()))
            view_.log(*line, "info");
    }
}

void Sequence::abort_on_error() {
    // The shut-down below drains what is still queued.
    view_.set_data_polling(false);
    view_.log("Aborting due to error.", "error");
    // With a recording running no start is pending, so this just moves the token on and leaves the
    // shut-down to the next line.
    cancel_recording_start();
    control_.shutdown();
    recording = false;
    view_.update_buttons(false);
    view_.update_hibernation_setting();
}

}  // namespace recording_sequence
