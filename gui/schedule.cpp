/*
 * Turns the typed start and stop times into windows on a circular UTC day and decides at each tick
 * what the recorder has to do. arm() checks the texts and fills an Arming, enable() copies it into
 * the Scheduler, and check() compares the clock with those windows until disable() clears the
 * armed state. Nothing here records or runs tasks: the methods change their own flags at once and
 * return actions, which the caller must carry out in list order. Those flags therefore describe
 * the state after the returned actions, not before them.
 */
#include "schedule.h"

#include <algorithm>
#include <array>

#include "number_text.h"
#include "preferences.h"

namespace schedule {

namespace {

// Digit strings longer than this are held at the limit instead of
// overflowing; nothing valid comes near it.
constexpr int64_t NUMBER_LIMIT = 1'000'000'000'000'000'000;

// A lone sign, an empty text or a blank between sign and digits gives nullopt, since after the
// sign only digits are accepted.
std::optional<int64_t> parse_whole_number(std::string_view text) {
    text = numtext::trim(text);
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return std::nullopt;
    int64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const int digit = c - '0';
        // The comparison comes before the multiplication, so the product can't overflow int64_t.
        // Once the limit is reached, further digits leave it there, but they are still checked for
        // being digits.
        value = value > (NUMBER_LIMIT - digit) / 10 ? NUMBER_LIMIT : value * 10 + digit;
    }
    return negative ? -value : value;
}

std::string number(int64_t v) { return std::to_string(v); }

Action log_action(std::string message, std::string level = "info") {
    return Action{Action::Log, std::move(message), std::move(level)};
}

Action plain(Action::Kind kind) { return Action{kind, {}, {}}; }

}  // namespace

// C++ % keeps the sign of the dividend, hence the added day: -10 gives -10, then 86390, and the
// last % brings results of a day or more back into range.
int64_t day_mod(int64_t a) { return ((a % SECONDS_PER_DAY) + SECONDS_PER_DAY) % SECONDS_PER_DAY; }

int64_t time_to_seconds(const TimeOfDay& t) {
    return static_cast<int64_t>(t.hour) * 3600 + static_cast<int64_t>(t.minute) * 60 + t.second;
}

int64_t time_to_seconds(std::chrono::system_clock::time_point t) {
    const auto seconds = std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
    return day_mod(static_cast<int64_t>(seconds));
}

// Works across midnight without a special case: for a window from 86340 lasting 120 s, second 30
// is day_mod(-86310) = 90 s after the opening and so inside.
bool is_in_window(int64_t start_s, int64_t length_s, int64_t now_s) { return day_mod(now_s - start_s) < length_s; }

// Each distance is measured forwards round the day, so both directions must be tried. The <= makes
// touching count: a window at 0 lasting 3600 s and one opening at 3600 overlap.
bool windows_overlap(int64_t start1_s, int64_t length1_s, int64_t start2_s, int64_t length2_s) {
    if (day_mod(start2_s - start1_s) <= length1_s) return true;
    return day_mod(start1_s - start2_s) <= length2_s;
}

// Splits at the colons and lets parse_whole_number judge each piece, so "12:" fails on its empty
// second piece, "12" on the count and "1:2:3:4" on the fourth field.
std::optional<TimeOfDay> parse_time(std::string_view text) {
    text = numtext::trim(text);
    std::array<int64_t, 3> fields{0, 0, 0};
    std::size_t count = 0;
    while (true) {
        const std::size_t colon = text.find(':');
        if (count == fields.size()) return std::nullopt;
        const auto value = parse_whole_number(text.substr(0, colon));
        if (!value) return std::nullopt;
        fields[count++] = *value;
        if (colon == std::string_view::npos) break;
        text.remove_prefix(colon + 1);
    }
    if (count < 2) return std::nullopt;
    const auto [hour, minute, second] = fields;
    // The range check runs on the 64-bit values, before the casts to int could cut a huge number
    // down to a plausible one.
    if (hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59) return std::nullopt;
    return TimeOfDay{static_cast<int>(hour), static_cast<int>(minute), static_cast<int>(second)};
}

std::optional<int64_t> parse_seconds(std::string_view text) { return parse_whole_number(text); }

// Hours are placed by their distance from the start, which keeps an interval past midnight in one
// piece. From 22:30 to 01:00 the length is 9000 s and the hours 23, 0 and 1 lie at 1800, 5400 and
// 9000, so all three get a window. Equal start and stop times give length 0, not a whole day.
std::vector<Window> get_schedule_windows(const TimeOfDay& start_time, const TimeOfDay& stop_time, bool top_of_hour,
                                         int64_t seconds_before, int64_t seconds_after) {
    const int64_t start = time_to_seconds(start_time);
    const int64_t length = day_mod(time_to_seconds(stop_time) - start);
    if (!top_of_hour) return {Window{start, length}};
    std::array<int64_t, 24> offsets{};
    for (int64_t h = 0; h < 24; ++h) offsets[static_cast<std::size_t>(h)] = day_mod(h * 3600 - start);
    // Sorting by distance puts the windows in the order they occur, which the break below needs
    // and which lets arm() mark the final one as last.
    std::sort(offsets.begin(), offsets.end());
    std::vector<Window> windows;
    for (int64_t offset : offsets) {
        if (offset > length) break;
        windows.push_back(Window{day_mod(start + offset - seconds_before), seconds_before + seconds_after});
    }
    return windows;
}

// Every check returns before result.arming is touched, so a failed result carries only its error
// text.
ArmResult arm(const SchedulerFields& fields, const TaskSettings& tasks) {
    ArmResult result;
    const auto start_time = parse_time(fields.start);
    const auto stop_time = parse_time(fields.stop);
    if (!start_time || !stop_time) {
        result.error = "Invalid time format. Use HH:MM or HH:MM:SS.";
        return result;
    }
    std::vector<std::pair<TimeOfDay, TimeOfDay>> intervals{{*start_time, *stop_time}};

    const std::string start2{numtext::trim(fields.start2)};
    const std::string stop2{numtext::trim(fields.stop2)};
    // One filled field of the second pair is enough to demand both; the empty one then fails in
    // parse_time.
    if (!start2.empty() || !stop2.empty()) {
        const auto start2_time = parse_time(start2);
        const auto stop2_time = parse_time(stop2);
        if (!start2_time || !stop2_time) {
            result.error = "Invalid time format in start/stop time 2. Use HH:MM or HH:MM:SS, or leave both empty.";
            return result;
        }
        intervals.emplace_back(*start2_time, *stop2_time);
    }

    const bool top_of_hour = fields.top_of_hour;
    const auto seconds_before = parse_seconds(fields.seconds_before);
    const auto seconds_after = parse_seconds(fields.seconds_after);
    if (top_of_hour) {
        // Without top_of_hour these two texts may be unreadable and still pass, as the windows
        // then ignore them.
        if (!seconds_before || !seconds_after || *seconds_before < 0 || *seconds_after < 0) {
            result.error =
                "Invalid top-of-hour setting. Enter the seconds before and after the full hour as whole numbers.";
            return result;
        }
        const int64_t sum = *seconds_before + *seconds_after;
        // A sum below 3600 leaves at least one second between neighbouring hourly windows, so
        // check() can find at most one active window per interval. Both values are capped at 10^18
        // by the parser, so the sum itself fits int64_t.
        if (!(0 < sum && sum < 3600)) {
            result.error =
                "Invalid top-of-hour setting. Seconds before and after the full hour must add up to 1...3599.";
            return result;
        }
    }

    std::vector<std::vector<Window>> interval_windows;
    for (std::size_t i = 0; i < intervals.size(); ++i) {
        auto windows = get_schedule_windows(intervals[i].first, intervals[i].second, top_of_hour,
                                            seconds_before.value_or(0), seconds_after.value_or(0));
        // Happens only with top_of_hour: from 10:10 to 10:50 the next full hour is 3000 s away,
        // but the interval lasts 2400 s.
        if (windows.empty()) {
            const std::string n = number(static_cast<int64_t>(i + 1));
            result.error = "No full hour between start time " + n + " and stop time " + n + ".";
            return result;
        }
        interval_windows.push_back(std::move(windows));
    }

    if (interval_windows.size() == 2) {
        for (const Window& w1 : interval_windows[0]) {
            for (const Window& w2 : interval_windows[1]) {
                // With top_of_hour the hourly windows are compared, not the intervals: 10:00-11:00
                // and 11:00-12:00 clash because both record at 11:00.
                if (windows_overlap(w1.start_s, w1.length_s, w2.start_s, w2.length_s)) {
                    result.error = "Recording times of start/stop time 1 and 2 overlap. Scheduler not enabled.";
                    return result;
                }
            }
        }
    }

    Arming& a = result.arming;
    for (const auto& windows : interval_windows) {
        for (std::size_t i = 0; i < windows.size(); ++i) {
            // The list is flattened here, and check() refers to windows by their index in it. The
            // last flag is then the only trace of where an interval ends.
            a.windows.push_back(WindowEntry{windows[i].start_s, windows[i].length_s, i + 1 == windows.size()});
        }
    }
    a.intervals_total = static_cast<int>(intervals.size());
    a.top_of_hour = top_of_hour;
    a.prefs = SchedulerFields{fields.start,
                              fields.stop,
                              start2,
                              stop2,
                              fields.repeat,
                              top_of_hour,
                              std::string(numtext::trim(fields.seconds_before)),
                              std::string(numtext::trim(fields.seconds_after))};

    // A lead time outside one day (an edited or older preferences file)
    // would turn the pre-task span inside out or make it the whole day.
    const int64_t minutes = std::clamp<int64_t>(tasks.pre_minutes, 0, MAX_PRE_TASK_MINUTES);
    a.pre_tasks_enabled = tasks.pre_enabled;
    a.post_tasks_enabled = tasks.post_enabled;
    a.pre_task_seconds = minutes * 60;

    a.log.push_back(
        {fields.repeat ? "Daily recording schedule enabled." : "One-time recording schedule enabled.", "info"});
    if (top_of_hour) {
        a.log.push_back({"Top-of-hour recording from " + number(*seconds_before) + " seconds before until " +
                             number(*seconds_after) + " seconds after each full hour.",
                         "info"});
    }
    const std::string each = top_of_hour ? "each " : "";
    if (tasks.pre_enabled) {
        if (minutes != tasks.pre_minutes) {
            a.log.push_back({"Minutes before start of recording (" + number(tasks.pre_minutes) +
                                 ") must lie in 0...1439; using " + number(minutes) + ".",
                             "warning"});
        }
        a.log.push_back(
            {"Tasks are scheduled to run " + number(minutes) + " minutes before start of " + each + "recording.",
             "info"});
    }
    if (tasks.post_enabled) a.log.push_back({"Tasks are scheduled after end of " + each + "recording.", "info"});
    return result;
}

// The minutes are passed on unchecked; arm() brings them into range and logs a warning if it had
// to change them.
TaskSettings read_task_settings() {
    TaskSettings s;
    s.pre_enabled = preferences::get_pref_bool("tasks_pre", "enable_schedule");
    s.pre_minutes = preferences::get_pref_int("tasks_pre", "time_before_minutes");
    s.post_enabled = preferences::get_pref_bool("tasks_post", "enable_schedule");
    return s;
}

void store_timer_prefs(const SchedulerFields& p) {
    preferences::set_pref("timer", "start", p.start);
    preferences::set_pref("timer", "stop", p.stop);
    preferences::set_pref("timer", "start2", p.start2);
    preferences::set_pref("timer", "stop2", p.stop2);
    preferences::set_pref("timer", "repeat", p.repeat);
    preferences::set_pref("timer", "top_of_hour", p.top_of_hour);
    preferences::set_pref("timer", "top_of_hour_seconds_before", p.seconds_before);
    preferences::set_pref("timer", "top_of_hour_seconds_after", p.seconds_after);
}

// Minutes are rounded up before the split into hours, so the minute part stays below 60: 7199 s
// becomes 120 minutes and reads 2 hours 0 minutes. Just under an hour, 3599 s reads 60 minutes.
std::string countdown_text(int64_t t) {
    if (t < 60) return "Starting in " + number(t) + " seconds.";
    const int64_t minutes = (t + 59) / 60;
    if (t < 3600) return "Starting in " + number(minutes) + " minutes.";
    return "Starting in " + number(minutes / 60) + " hours " + number(minutes % 60) + " minutes.";
}

std::vector<Action> Scheduler::enable(const Arming& arming) {
    schedule_windows = arming.windows;
    schedule_intervals_total = arming.intervals_total;
    schedule_intervals_done = 0;
    schedule_pre_tasks_enabled = arming.pre_tasks_enabled;
    schedule_post_tasks_enabled = arming.post_tasks_enabled;
    schedule_pre_task_seconds = arming.pre_task_seconds;
    schedule_top_of_hour = arming.top_of_hour;
    schedule_enabled = true;
    schedule_recording_started = false;
    schedule_last_window_active = false;
    schedule_pre_tasks_executed = false;
    schedule_recording_window.reset();
    // With no previous check, the first tick after arming can't count windows that ended earlier
    // as missed.
    last_check_s.reset();
    std::vector<Action> actions;
    for (const LogLine& line : arming.log) actions.push_back(log_action(line.message, line.level));
    actions.push_back(plain(Action::UpdateControls));
    return actions;
}

// The post-task decision must be made first, because it reads schedule_recording_started, which is
// cleared further down.
std::vector<Action> Scheduler::disable(bool repeat) {
    std::vector<Action> actions;
    actions.push_back(
        log_action(repeat ? "Daily recording schedule disabled." : "One-time recording schedule disabled."));
    bool run_post_tasks = false;
    if (schedule_pre_tasks_executed && schedule_post_tasks_enabled) {
        if (!schedule_recording_started) {
            run_post_tasks = true;
        } else {
            // The post-task flag stays set here and so outlives the armed state; the other branch
            // clears it unless the tasks run now.
            actions.push_back(log_action("Tasks remain scheduled after end of recording."));
        }
    } else {
        schedule_post_tasks_enabled = false;
    }
    // Disarmed before any task list runs: a check from inside the task
    // dialog's event loop must find nothing to start.
    schedule_enabled = false;
    schedule_recording_started = false;
    schedule_last_window_active = false;
    schedule_recording_window.reset();
    last_check_s.reset();
    if (run_post_tasks) {
        actions.push_back(log_action("Executing tasks after end of recording."));
        actions.push_back(plain(Action::RunPostTasks));
    }
    actions.push_back(plain(Action::EndFolderSession));
    actions.push_back(plain(Action::UpdateControls));
    // The empty text replaces the countdown that check() wrote last.
    actions.push_back(Action{Action::SetStatus2, "", ""});
    return actions;
}

// Clears just the task flags; the windows stay armed, and enable() sets both flags anew.
void Scheduler::manual_start() {
    schedule_pre_tasks_enabled = false;
    schedule_post_tasks_enabled = false;
}

// The order is fixed: stop what has ended, count missed windows, disarm if finished, and only then
// run pre-tasks and start. A tick can thus close one window and open the next.
std::vector<Action> Scheduler::check(const CheckInput& input) {
    std::vector<Action> actions;
    if (!schedule_enabled || busy()) return actions;

    const int64_t now_s = day_mod(input.now_s);
    std::optional<std::size_t> active_window_index;
    bool in_window_pretask = false;
    for (std::size_t i = 0; i < schedule_windows.size(); ++i) {
        const WindowEntry& w = schedule_windows[i];
        if (is_in_window(w.start_s, w.length_s, now_s)) active_window_index = i;
        // The span is the window stretched backwards, so it still holds once the window is open.
        // Arming in mid-window therefore runs the pre-tasks late, just ahead of the start.
        if (is_in_window(w.start_s - schedule_pre_task_seconds, w.length_s + schedule_pre_task_seconds, now_s)) {
            in_window_pretask = true;
        }
    }
    const bool in_window = active_window_index.has_value();
    // Local copies, because the actions queued below haven't been carried out yet and the input
    // would still show the old state.
    bool recording = input.recording;
    bool folder_session_active = input.folder_session_active;
    const std::optional<int64_t> previous_s = last_check_s;
    last_check_s = input.now_s;

    // The bookkeeping of an interval whose last window has ended.
    bool counted = false;
    auto end_interval = [&] {
        actions.push_back(plain(Action::EndFolderSession));
        folder_session_active = false;
        ++schedule_intervals_done;
        counted = true;
    };

    // Stop: the scheduled recording's window has ended, or the next window
    // has already begun (windows one second apart).
    bool stopped = false;
    // Saved before the reset below, as the search for missed windows needs it.
    const std::optional<std::size_t> stopped_window = schedule_recording_window;
    const bool window_changed =
        schedule_recording_started && stopped_window && in_window && *active_window_index != *stopped_window;
    // Outside the windows this also stops a recording the scheduler didn't start, since
    // input.recording alone is enough.
    if ((!in_window && (schedule_recording_started || recording)) || window_changed) {
        actions.push_back(plain(Action::StopRecording));
        recording = false;
        stopped = true;
        schedule_recording_started = false;
        schedule_recording_window.reset();
        // Lets the pre-tasks run again for the next window.
        schedule_pre_tasks_executed = false;
        if (schedule_last_window_active) {
            schedule_last_window_active = false;
            end_interval();
        }
    }

    // Windows whose end passed between the previous check and this one
    // without being seen: nothing was recorded, but their interval is over.
    if (previous_s) {
        // A clock set back (a time correction) lets no window pass.
        const int64_t elapsed = std::max<int64_t>(input.now_s - *previous_s, 0);
        for (std::size_t i = 0; i < schedule_windows.size(); ++i) {
            // The stop above has already dealt with this window; counting it again would end its
            // interval twice.
            if (stopped && stopped_window == i) continue;
            const WindowEntry& w = schedule_windows[i];
            // The left side is the time since the window's latest end. With an end at 36000 and
            // checks at 35998 and 36001, 1 < 3 means it fell in between; had the previous check
            // been at 36000, 1 >= 1 would skip it.
            if (day_mod(now_s - (w.start_s + w.length_s)) >= elapsed) continue;
            schedule_pre_tasks_executed = false;
            if (w.last) end_interval();
        }
    }

    // With repeat on, the count keeps rising past the total, so >= lets a schedule whose repeat is
    // switched off later disarm at its next interval end.
    if (counted && !input.repeat && schedule_intervals_done >= schedule_intervals_total) {
        // After the stop: its post-recording tasks still belong to the schedule.
        actions.push_back(plain(Action::Disarm));
        return actions;
    }
    // The countdown and any pre-tasks wait for the next tick. If another window is already open,
    // control goes on and starts it.
    if (stopped && !in_window) return actions;

    if (schedule_pre_tasks_enabled && in_window_pretask && !schedule_pre_tasks_executed) {
        actions.push_back(log_action("Executing tasks before start of recording."));
        // Set before the caller runs the tasks, so later checks don't queue them again for this
        // window.
        schedule_pre_tasks_executed = true;
        actions.push_back(plain(Action::RunPreTasks));
    }

    // schedule_recording_started stays true until the window ends, so a recording that stops early
    // isn't started again within it.
    if (in_window && !recording && !schedule_recording_started) {
        schedule_last_window_active = schedule_windows[*active_window_index].last;
        schedule_recording_window = active_window_index;
        // The session stays open between the hourly windows of an interval, so only the first
        // start finds none active; end_interval or disable() closes it.
        if (schedule_top_of_hour && !folder_session_active) actions.push_back(plain(Action::BeginFolderSession));
        actions.push_back(plain(Action::StartRecording));
        schedule_recording_started = true;
    } else if (!in_window) {
        int64_t time_until_start_s = SECONDS_PER_DAY;
        for (const WindowEntry& w : schedule_windows) {
            // Starts already past today count as tomorrow's: at 82800 a window opening at 3600 is
            // 7200 s away.
            time_until_start_s = std::min(time_until_start_s, day_mod(w.start_s - now_s));
        }
        actions.push_back(Action{Action::SetStatus2, countdown_text(time_until_start_s), ""});
    }
    return actions;
}

}  // namespace schedule
