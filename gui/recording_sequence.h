// The recording sequence without a window: the three start steps, the stop
// with its post-recording tasks, the status run's part while a recording
// runs (status line, error abort, overflow report) and the task runs.
//
// A start runs in three steps chained through deferred calls (100 ms, then
// 50 ms, then 50 ms), so that the window repaints between the blocking
// controller calls. Every start holds a token; whatever ends or overtakes
// the start (a stop, the scheduler, the close request, an error abort)
// cancels it, and a later step that finds its token gone does nothing.
//
// The sequence drives the recording controller and tells the window what to
// show through a View. Everything runs on the GUI thread.
//
// Typical use by the window:
//   Sequence sequence(control, scheduler, *this, deferral, clock);
//   "Start Recording":  sequence.recording_start_button();
//   the scheduler:      sequence.recording_start_schedule(); sequence.recording_stop();
//   each status run:    sequence.status_run();
//   close request:      if (sequence.stop_or_tasks_running()) refuse;
//                       ... if (sequence.recording) sequence.recording_stop();
//                       sequence.cancel_recording_start();
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "schedule.h"
#include "tqv650_control.h"

namespace recording_sequence {

// The current UTC time.
using UtcClock = std::function<std::chrono::system_clock::time_point()>;

// How code runs later on the GUI thread (the steps of a recording start). A
// deferred call never runs after cancel_all() or after the deferral has been
// destroyed.
class Deferral {
public:
    virtual ~Deferral() = default;
    // Runs func once, on the GUI thread, about `delay` from now.
    virtual void call_later(std::chrono::milliseconds delay, std::function<void()> func) = 0;
    // Drops every call not yet run.
    virtual void cancel_all() = 0;
};

// What the sequence asks of the window.
class View {
public:
    virtual ~View() = default;
    // One line of the status log; level "info", "warning" or "error".
    virtual void log(const std::string& message, const std::string& level) = 0;
    // Empties the status log.
    virtual void clear_status_log() = 0;
    // The live status line under the log; an empty text empties it.
    virtual void set_status_line(const std::string& text) = 0;
    // The enabled states of the controls (all disabled with disable_all).
    virtual void update_buttons(bool disable_all) = 0;
    // Sleep inhibition and process priority.
    virtual void update_hibernation_setting() = 0;
    // The data poll runs (on) or not: on when a recording's receiver session
    // has begun, off when it has been shut down.
    virtual void set_data_polling(bool on) = 0;
    // Shows the task list of preferences module tasks_key modally and returns
    // when its dialog has closed: true when a task of the run failed. A
    // failure to run the list at all is reported here and gives false.
    virtual bool show_tasks(const std::string& tasks_key, const std::vector<std::string>& condition_list,
                            const std::string& path_input) = 0;
    // The destination folder as typed, and the sub-folder check box.
    virtual std::string destination_path() const = 0;
    virtual bool create_sub_folder() const = 0;
    // Runs func; whatever it throws is reported where the window reports a
    // handler's failure. Every deferred step runs through it.
    virtual void run_guarded(const char* where, const std::function<void()>& func) noexcept = 0;
};

class Sequence {
public:
    // The references must outlive the sequence; the deferral's calls must be
    // cancelled before the sequence goes.
    Sequence(TQV650Control& control, schedule::Scheduler& scheduler, View& view, Deferral& deferral,
             UtcClock utc_clock);

    Sequence(const Sequence&) = delete;
    Sequence& operator=(const Sequence&) = delete;

    // --- Start ---

    // "Start Recording": does nothing while recording or starting; otherwise
    // clears the scheduled-task flags, disables the controls, runs the manual
    // pre-recording tasks when enabled and defers step 1 by 100 ms.
    void recording_start_button();
    // Start by the scheduler: disables the controls and defers step 1.
    void recording_start_schedule();
    // Step 1: empty the logs, check and store the destination, prepare.
    void recording_start_step1();
    // Step 2: connect the receiver.
    void recording_start_step2();
    // Step 3: start the receiver and the recording.
    void recording_start_step3();

    // Cancels a start under way: what it has opened is shut down again, the
    // controls are recomputed and the steps still to come do nothing.
    void cancel_recording_start();
    bool recording_start_pending() const { return start_pending_; }

    // --- Stop ---

    // Cancels a start under way; then, when recording, stops, shuts the
    // receiver down and runs the post-recording tasks (without them, the log
    // says they were skipped). Nothing when not recording or when a stop is
    // already under way.
    void recording_stop(bool with_post_tasks = true);

    // Runs the task list of "tasks_pre" or "tasks_post" modally through the
    // view, with the scheduler held off meanwhile, then logs "tasks done",
    // after a warning when a task failed.
    void run_tasks(const std::string& tasks_key, const std::vector<std::string>& condition_list,
                   const std::string& path_input = "");

    // A stop (with its post-recording tasks) or a task run is under way: the
    // window must outlive it.
    bool stop_or_tasks_running() const { return stopping_ || task_runs_ > 0; }

    // --- Status run ---

    // The part of a status run after the scheduler's check: while recording,
    // fetches the control status, shows it, ends the recording on a latched
    // error (no post-recording tasks) and makes the overflow report when due.
    void status_run();

    // --- State, named as the window's attributes ---

    bool recording = false;
    std::optional<tqv650control::ControlStatus> tqv650_status;
    int overflow_update_interval_minutes = 5;
    std::optional<std::chrono::system_clock::time_point> next_overflow_diag_time;

private:
    // Starts a recording start under way; false when one already is.
    bool begin_recording_start();
    // Runs step after `delay` unless the start of `token` has been cancelled.
    void defer_start_step(std::chrono::milliseconds delay, std::uint64_t token, void (Sequence::*step)());
    void abort_on_error();

    TQV650Control& control_;
    schedule::Scheduler& scheduler_;
    View& view_;
    Deferral& deferral_;
    UtcClock utc_clock_;

    std::uint64_t start_token_ = 0;
    bool start_pending_ = false;
    bool stopping_ = false;
    int task_runs_ = 0;
    // The controller's path for tasks when this recording started.
    std::string file_path_at_start_;
};

}  // namespace recording_sequence
