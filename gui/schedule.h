// The recording scheduler without a window: daily UTC time windows, the
// reading of the scheduler's fields, arming, disarming and the once-a-second
// check, which answers with the actions the main window carries out.
//
// The windows are seconds of the UTC day (0..86399); dates play no part,
// except that a check is given the whole UTC time so that it can tell how
// much time passed since the previous one.
// A daily window (start, length) holds the seconds start .. start+length-1,
// each taken modulo one day, so a window may run past midnight; its end
// second start+length lies outside it, and a window of length 0 holds none.
//
// Typical use by the window (GUI thread):
//   auto result = schedule::arm(fields, schedule::read_task_settings());
//   if (!result.ok()) { log(result.error, "error"); return; }
//   schedule::store_timer_prefs(result.arming.prefs);
//   carry_out(scheduler.enable(result.arming));
//   ...each status tick while scheduler.schedule_enabled:
//   carry_out(scheduler.check({utc_s, recording, folder_active, repeat}));
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace schedule {

inline constexpr int64_t SECONDS_PER_DAY = 86400;

// a modulo one day with the sign of the divisor: 0..86399 also for a < 0.
int64_t day_mod(int64_t a);

// --- Daily time-window arithmetic ---

struct TimeOfDay {
    int hour = 0;    // 0..23
    int minute = 0;  // 0..59
    int second = 0;  // 0..59
    bool operator==(const TimeOfDay&) const = default;
};

// hour*3600 + minute*60 + second; no check of the fields and no wrap.
int64_t time_to_seconds(const TimeOfDay& t);

// The second of the UTC day of a time point, its fraction dropped. Reads no
// time zone: the system clock counts UTC seconds.
int64_t time_to_seconds(std::chrono::system_clock::time_point t);

// ((now_s - start_s) mod day) < length_s.
bool is_in_window(int64_t start_s, int64_t length_s, int64_t now_s);

// Window 2 opens inside window 1 or at its end second, or the other way
// round: windows that merely touch overlap, and so do equal starts.
bool windows_overlap(int64_t start1_s, int64_t length1_s, int64_t start2_s, int64_t length2_s);

// --- The scheduler's fields ---

// "HH:MM" or "HH:MM:SS", blanks around the text and around each number
// allowed, leading zeros and a sign optional; nullopt for anything else or
// a field out of range.
std::optional<TimeOfDay> parse_time(std::string_view text);

// A whole number with optional blanks around it and an optional sign.
// Negative numbers are returned as they are. Digit strings too long for the
// range are held at +/-10^18, which keeps them out of every valid range.
std::optional<int64_t> parse_seconds(std::string_view text);

struct Window {
    int64_t start_s = 0;
    int64_t length_s = 0;
    bool operator==(const Window&) const = default;
};

// The windows of one start/stop interval: the whole interval, or with
// top_of_hour one window per full hour from the start up to and including
// the stop, opening seconds_before ahead of the hour and lasting
// seconds_before + seconds_after. Empty when no full hour lies inside.
std::vector<Window> get_schedule_windows(const TimeOfDay& start_time, const TimeOfDay& stop_time, bool top_of_hour,
                                         int64_t seconds_before, int64_t seconds_after);

// A window of the armed schedule; last marks the last window of its interval.
struct WindowEntry {
    int64_t start_s = 0;
    int64_t length_s = 0;
    bool last = false;
    bool operator==(const WindowEntry&) const = default;
};

// --- Arming ---

// The texts and flags of the "Scheduler" box, and likewise the eight
// ("timer", ...) values that arming stores from them, in storing order.
struct SchedulerFields {
    std::string start;
    std::string stop;
    std::string start2;
    std::string stop2;
    bool repeat = false;
    bool top_of_hour = false;
    std::string seconds_before;  // ("timer", "top_of_hour_seconds_before")
    std::string seconds_after;   // ("timer", "top_of_hour_seconds_after")
    bool operator==(const SchedulerFields&) const = default;
};

// The task-list settings that arming reads from the preferences.
struct TaskSettings {
    bool pre_enabled = false;   // ("tasks_pre", "enable_schedule")
    int64_t pre_minutes = 5;    // ("tasks_pre", "time_before_minutes")
    bool post_enabled = false;  // ("tasks_post", "enable_schedule")
};

struct LogLine {
    std::string message;
    std::string level;  // "info", "warning" or "error"
    bool operator==(const LogLine&) const = default;
};

// Lead time of the pre-recording tasks that arming accepts, in minutes.
inline constexpr int64_t MAX_PRE_TASK_MINUTES = 1439;

// Everything a successful arming decided.
struct Arming {
    std::vector<WindowEntry> windows;  // interval 1 first
    int intervals_total = 0;           // 1 or 2
    bool top_of_hour = false;
    int64_t pre_task_seconds = 0;
    bool pre_tasks_enabled = false;
    bool post_tasks_enabled = false;
    SchedulerFields prefs;     // as stored: second pair and seconds trimmed
    std::vector<LogLine> log;  // written once the scheduler is armed
};

struct ArmResult {
    std::string error;  // the first failed check's log line; empty on success
    Arming arming;      // valid only on success
    bool ok() const { return error.empty(); }
};

// Checks the fields in order and reports the first failure; otherwise the
// windows and what arming stores. Pure: reads no clock and no preferences.
ArmResult arm(const SchedulerFields& fields, const TaskSettings& tasks);

// The task settings from the preferences store.
TaskSettings read_task_settings();

// Stores the eight ("timer", ...) values in memory, in their order.
void store_timer_prefs(const SchedulerFields& prefs);

// --- Checking ---

// "Starting in 59 seconds.", "Starting in 2 minutes.",
// "Starting in 2 hours 0 minutes." (minutes rounded up).
std::string countdown_text(int64_t seconds_until_start);

// What the main window does for the scheduler, in the order given.
struct Action {
    enum Kind {
        Log,                 // log(text, level)
        RunPreTasks,         // run_tasks("tasks_pre", ["schedule"]), modal
        RunPostTasks,        // run_tasks("tasks_post", ["schedule"]), modal
        BeginFolderSession,  // tqv650control.begin_folder_session()
        EndFolderSession,    // tqv650control.end_folder_session()
        StartRecording,      // recording_start_schedule() with a fresh start token
        StopRecording,       // invalidate the start token, then recording_stop()
        Disarm,              // schedule_disable(): carry out disable()
        UpdateControls,      // update_buttons(), update_hibernation_setting()
        SetStatus2,          // status2.SetValue(text)
    };
    Kind kind;
    std::string text;
    std::string level;
    bool operator==(const Action&) const = default;
};

// The state of the scheduler, held by the main window.
class Scheduler {
public:
    struct CheckInput {
        int64_t now_s = 0;                   // UTC seconds since the epoch
        bool recording = false;              // the window's recording flag
        bool folder_session_active = false;  // the control object's flag
        bool repeat = false;                 // ("timer", "repeat")
    };

    // Arms with the result of a successful arm(): the state afresh, then the
    // log lines and the control update.
    std::vector<Action> enable(const Arming& arming);

    // Disarms at once; a running recording goes on. The post-recording
    // tasks run when the pre-recording tasks of a window ran and no
    // recording followed them; with a recording under way they stay due
    // for its stop. `repeat` is ("timer", "repeat").
    std::vector<Action> disable(bool repeat);

    // One status tick. Does nothing while disarmed or busy.
    std::vector<Action> check(const CheckInput& input);

    // A manual start: no scheduled tasks for that recording.
    void manual_start();

    // While a Busy object lives (a stop, a disarm or a task run under way,
    // whose modal dialogs let timers fire) check() does nothing.
    class Busy {
    public:
        explicit Busy(Scheduler& s) : s_(s) { ++s_.busy_; }
        ~Busy() { --s_.busy_; }
        Busy(const Busy&) = delete;
        Busy& operator=(const Busy&) = delete;

    private:
        Scheduler& s_;
    };
    bool busy() const { return busy_ > 0; }

    // The state, named as the window's attributes.
    bool schedule_enabled = false;
    std::vector<WindowEntry> schedule_windows;
    int schedule_intervals_total = 0;
    int schedule_intervals_done = 0;
    bool schedule_top_of_hour = false;
    int64_t schedule_pre_task_seconds = 0;
    bool schedule_pre_tasks_enabled = false;
    bool schedule_post_tasks_enabled = false;
    bool schedule_pre_tasks_executed = false;
    bool schedule_recording_started = false;
    bool schedule_last_window_active = false;
    // The window the scheduled recording under way belongs to.
    std::optional<std::size_t> schedule_recording_window;
    // The UTC time (seconds since the epoch) of the previous check, to find
    // windows that ended unseen: the second of the day alone cannot tell
    // a clock set back from a day gone by.
    std::optional<int64_t> last_check_s;

private:
    int busy_ = 0;
};

}  // namespace schedule
