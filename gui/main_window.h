// TQV650RecorderDialog: the recorder's main window.
//
// One frame with five boxes (destination folder, SDR configuration summary,
// scheduler, manual recording, status log) and a "Close" button, a File and
// a Help menu, and two timers that poll the recording controller: data every
// timer_interval_ms (periodic), status one second after the previous status
// run ended (one-shot, re-armed by each run).
//
// The window owns the one TQV650Control of its life and receives its log
// lines through gui_callback. Everything runs on the GUI thread. No
// exception leaves a handler, a timer or a deferred call of the window: each
// is run through run_guarded(), which writes what escaped to the status log
// (level "error") and to standard error, and the window goes on.
//
// The window's code is spread over a few files by concern:
//   main_window.cpp           construction, layout, menus, timers, wiring,
//                             log, control and power states, summary
//   main_window_recording.cpp recording sequence, polling, closing
//   main_window_schedule.cpp  scheduler
//   main_window_commands.cpp  dialog launchers, Help menu, folder browsing
// The window-free rules (version, summary text, log line, enabled states)
// live in main_window_text.h and program_version.h; the recording sequence
// itself is recording_sequence::Sequence (recording_sequence.h) and the
// scheduler schedule::Scheduler (schedule.h), plain classes that the window
// wraps and shows.
#pragma once

#include <wx/colour.h>
#include <wx/frame.h>
#include <wx/timer.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "recording_sequence.h"
#include "schedule.h"
#include "tqv650_control.h"

class wxButton;
class wxCheckBox;
class wxCloseEvent;
class wxDialog;
class wxTextCtrl;

namespace dialog_support {
struct ScrolledLayout;
}

namespace main_window {

// The current UTC time. Production: the system clock.
using UtcClock = recording_sequence::UtcClock;

// Builds the window's recording controller around the window's callback.
// Production: a TQV650Control on SoapySDR.
using ControlFactory = std::function<std::unique_ptr<TQV650Control>(TQV650Control::GuiCallback)>;

// How the window runs code later on the GUI thread (the steps of a
// recording start).
using Deferral = recording_sequence::Deferral;

// Production deferral: one-shot wxTimers owned by the deferral.
class TimerDeferral : public Deferral {
public:
    TimerDeferral();
    ~TimerDeferral() override;
    void call_later(std::chrono::milliseconds delay, std::function<void()> func) override;
    void cancel_all() override;
    // Calls waiting to run (tests).
    std::size_t pending() const;

private:
    struct Pending;
    std::vector<std::unique_ptr<Pending>> pending_;
};

// What a test may put in place of the production parts; an empty member
// means the production one.
struct Seams {
    ControlFactory make_control;
    UtcClock utc_clock;
    std::unique_ptr<Deferral> deferral;
};

// A time of day, UTC.
using TimeOfDay = schedule::TimeOfDay;

// A daily window: opens at start_s (second of the UTC day), lasts length_s
// seconds, may run past midnight.
using ScheduleWindow = schedule::Window;

}  // namespace main_window

class TQV650RecorderDialog : public wxFrame, private recording_sequence::View {
public:
    // Builds the whole window, creates the controller and starts the status
    // timer (the data timer runs with a recording's receiver session);
    // does not show the window. Failures (preferences, toolkit) propagate.
    explicit TQV650RecorderDialog(wxWindow* parent, main_window::Seams seams = {});
    ~TQV650RecorderDialog() override;

    TQV650RecorderDialog(const TQV650RecorderDialog&) = delete;
    TQV650RecorderDialog& operator=(const TQV650RecorderDialog&) = delete;

    // Drops the deferred calls still pending, then destroys the frame as
    // wxFrame::Destroy does.
    bool Destroy() override;

    // --- Status log, control states, power state ---

    // Appends "[HH:MM:SS UTC] message" in the level's colour ("info" black,
    // "warning" amber, "error" red). The log keeps the newest
    // main_window_text::LOG_MAX_LINES lines. A flood (more than
    // LOG_BURST_LINES lines within LOG_SHOW_INTERVAL) is held and shown in
    // one piece at the end of the interval, so that however fast lines come
    // the log takes at most a few appends per interval. Another level is a
    // caller's mistake: a failed assertion in a debug build and in the tests;
    // a release build of the program writes the line as info.
    void log(const std::string& message, const std::string& level = "info") override;
    // Shows the held lines now (also run at the end of each interval).
    void show_held_log_lines();
    // Enables and disables the controls from recording / schedule_enabled.
    void update_buttons(bool disable_all = false) override;
    // Sleep inhibition and process priority from recording / schedule_enabled.
    // A failure of the OS services is logged as a warning, never thrown.
    void update_hibernation_setting() override;
    // Starts the data timer at its current period (on) or stops it. It runs
    // only while a recording's receiver session exists: an idle window, armed
    // or not, has only the status timer's run once a second.
    void set_data_polling(bool on) override;

    // --- Configuration summary and the controller's callback ---

    // Rebuilds the one-line summary in current_config from the preferences.
    void update_current_configuration();
    // The controller's callback: "log" events go to log(message, level);
    // every other event is ignored.
    void gui_callback(const std::string& event, const std::string& message, const std::string& level);

    // --- Recording sequence (main_window_recording.cpp) ---
    // Each is carried out by `sequence` (recording_sequence.h).

    // "Start Recording".
    void recording_start_button();
    // Start by the scheduler.
    void recording_start_schedule();
    // The three start steps; the sequence runs them through the deferral.
    void recording_start_step1();
    void recording_start_step2();
    void recording_start_step3();
    // "Stop Recording", the scheduler and the close request. Nothing when not
    // recording.
    void recording_stop();
    // Runs the task list of "tasks_pre" or "tasks_post" modally; swallows
    // every failure of the run.
    void run_tasks(const std::string& tasks_key, const std::vector<std::string>& condition_list,
                   const std::string& path_input = "");

    // --- Polling (main_window_recording.cpp) ---

    // A data poll; without a receiver session the timer stops. A poll cut
    // short with blocks still queued leaves the period alone, and the next
    // one follows after a short breather.
    void on_timer_data_polling();
    // Adapts the data timer to the blocks of the last poll (nothing for 0).
    void adjust_timer(std::int64_t buffers_received);
    void on_timer_status_polling();
    // The status text of the sequence's tqv650_status; final_status gives the
    // short form of the last line of a recording. Needs a status.
    std::string get_status_string(bool final_status);

    // --- Closing (main_window_recording.cpp) ---

    // Stores geometry, saves the preferences, asks while recording, stops
    // the timers, logs "Recorder closed." and destroys the window. False
    // when the user chose to stay.
    bool on_request_close();
    // The frame's close event: skipped after a close, vetoed otherwise.
    void on_close_window(wxCloseEvent& event);
    // "Close" button and File > Exit.
    void on_close_button();
    // The window manager's close request while a task dialog runs: the
    // toolkit drops it (the window is disabled); it is kept instead.
    void on_close_box_while_disabled();
    // A request from outside to end the program (a signal); `cause` goes to
    // the status log. A recording stops at once, without the post-recording
    // tasks, also while a dialog or a message box is open. Open dialogs then
    // end as their Cancel ends them (a task run is cancelled), message boxes
    // as their close box ends them (the close question is answered Yes), a
    // start under way is dropped, and once nothing runs further up the stack
    // the window closes without a question.
    void end_on_request(const std::string& cause);

    // --- Scheduler (main_window_schedule.cpp) ---

    // "HH:MM" or "HH:MM:SS" as typed in a field; nothing when invalid.
    static std::optional<main_window::TimeOfDay> parse_time(const std::string& text);
    // Whole seconds as typed in a field; nothing when invalid.
    static std::optional<std::int64_t> parse_seconds(const std::string& text);
    // The daily windows of one start/stop pair (one per full hour in
    // top-of-hour mode; the seconds are used only then).
    static std::vector<main_window::ScheduleWindow> get_schedule_windows(const main_window::TimeOfDay& start_time,
                                                                         const main_window::TimeOfDay& stop_time,
                                                                         bool top_of_hour,
                                                                         std::optional<std::int64_t> seconds_before,
                                                                         std::optional<std::int64_t> seconds_after);
    // "Enable Scheduler".
    void schedule_enable();
    // "Disable Scheduler"; also when a one-time schedule has run out.
    void schedule_disable();
    // Run by each status run while the scheduler is armed.
    void check_schedule();

    // --- Commands (main_window_commands.cpp) ---

    void on_config_settings();  // "Change SDR Configuration"
    void on_advanced_config();  // File > "&Advanced Configuration..."
    void on_diag_options();     // File > "&Diagnostic Options..."
    void on_manual();           // Help > "Open &Manual"
    void on_startmenu();        // Help > "Install App in Start Menu" (Linux)
    void on_licenses();         // Help > "&Licenses"
    void on_hp();               // Help > "&TQV650 Recorder Homepage"
    void on_about();            // Help > "&About TQV650 Recorder"
    void on_browse_dir();       // "Browse..."

    // --- Helpers for every part of the window ---

    // The current UTC time (the window's clock).
    std::chrono::system_clock::time_point utc_now() const;
    // Runs func on the GUI thread about `delay` from now, through
    // run_guarded(); never after the window has gone.
    void defer(std::chrono::milliseconds delay, std::function<void()> func, const char* where = "deferred call");
    // Runs func; whatever it throws is written to the status log at level
    // "error" ("<where> failed: <message>") and to standard error ("<where>
    // failed: <kind>: <message>").
    void run_guarded(const char* where, const std::function<void()>& func) noexcept override;
    // The deferral in use (tests).
    main_window::Deferral& deferral() { return *deferral_; }

    // --- Controls ---

    // "Destination Folder"
    wxTextCtrl* destination_path_ctrl = nullptr;
    wxButton* btn_browse_dir = nullptr;
    wxCheckBox* chk_subfolder = nullptr;
    // "SDR Configuration"
    wxTextCtrl* current_config = nullptr;
    wxButton* config_settings = nullptr;
    // "Scheduler"
    wxTextCtrl* start_ctrl = nullptr;
    wxTextCtrl* stop_ctrl = nullptr;
    wxTextCtrl* start2_ctrl = nullptr;
    wxTextCtrl* stop2_ctrl = nullptr;
    wxCheckBox* chk_top_of_hour = nullptr;
    wxTextCtrl* toh_before_ctrl = nullptr;
    wxTextCtrl* toh_after_ctrl = nullptr;
    wxButton* btn_sched_en = nullptr;
    wxButton* btn_sched_dis = nullptr;
    wxCheckBox* chk_schedule_repeat = nullptr;
    // "Manual Recording"
    wxButton* btn_record_en = nullptr;
    wxButton* btn_record_dis = nullptr;
    // "Status": the log and the live status line.
    wxTextCtrl* status = nullptr;
    wxTextCtrl* status2 = nullptr;

    // --- State ---

    std::unique_ptr<TQV650Control> tqv650control;
    // The scheduler's state and logic (schedule.h), with the schedule_*
    // attributes.
    schedule::Scheduler scheduler;
    // The recording sequence (recording_sequence.h), with the attributes
    // recording, tqv650_status, overflow_update_interval_minutes and
    // next_overflow_diag_time. Created with the controller.
    std::unique_ptr<recording_sequence::Sequence> sequence;
    int timer_interval_ms = 10;
    std::optional<double> poll_packet_count_average;

    // --- Timers (owned by the frame) ---

    wxTimer timer_data_polling;
    wxTimer timer_status_polling;

private:
    void build_menus();
    // Builds the controls: the settings boxes in a scrolled area; the manual
    // recording and status boxes and the Close button below it.
    dialog_support::ScrolledLayout build_layout();
    void bind_events();
    void load_settings();
    // Sets the layout's sizers; the opening size (`wanted`, larger where the
    // content needs more, within the work area) and the stored position when
    // a display contains it, moved inside the work area.
    void place_window(const wxSize& wanted, const dialog_support::ScrolledLayout& layout);
    // Shares the panel's `height` between the scrolled boxes and the boxes
    // below them, which stay in view with the Close button.
    void share_height(const dialog_support::ScrolledLayout& layout, int height);

    // What the recording sequence asks of the window (the rest of the view
    // is public above).
    void clear_status_log() override;
    void set_status_line(const std::string& text) override;
    bool show_tasks(const std::string& tasks_key, const std::vector<std::string>& condition_list,
                    const std::string& path_input) override;
    std::string destination_path() const override;
    bool create_sub_folder() const override;

    // Status-log lines held back in a flood, and the current interval.
    struct HeldLogLine {
        wxColour colour;
        std::string text;
    };
    std::deque<HeldLogLine> held_log_lines_;
    std::chrono::steady_clock::time_point log_interval_start_{};
    int log_lines_in_interval_ = 0;
    wxTimer log_show_timer_;

    // A close request that came while a task dialog ran (or an end
    // request): kept, and carried out by pending_close_timer_ once nothing
    // runs further up the stack.
    void set_up_close_handling();
    void tear_down_close_handling();
    // Lets the window manager's close request reach this window while the
    // task dialog runs modally.
    void let_close_box_through(wxWindow& task_dialog);
    void keep_close_request();
    // Keeps a close for later without a word (also the end request).
    void hold_close();
    void carry_out_pending_close();
    void end_innermost_dialog();
    bool close_pending_ = false;
    bool end_requested_ = false;
    wxTimer pending_close_timer_;
    unsigned long close_box_handler_ = 0;
    // The "Confirm Exit" question while it is shown.
    wxDialog* close_question_ = nullptr;

    // Set once the window is being destroyed: nothing re-arms a timer.
    bool closing_ = false;
    // The close event cannot be vetoed (the session ends): nothing is asked.
    bool close_forced_ = false;
    main_window::UtcClock utc_clock_;
    std::unique_ptr<main_window::Deferral> deferral_;

    // Hands a Help item's file or address to the desktop; a failure, also one
    // that the opener reports after it has started, is shown in an error box.
    void open_help_target(const std::string& target);
    // Set when the window goes: what an opener reports later is dropped.
    std::shared_ptr<std::atomic<bool>> gone_ = std::make_shared<std::atomic<bool>>(false);
};
