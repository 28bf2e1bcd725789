// Scheduler logic: time-window arithmetic, the fields' parsers, the windows
// of an interval, arming with its errors and stored values, the countdown,
// and whole simulated days driven by a fake UTC clock.
#include "schedule.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "osapi_fake_platform.h"
#include "preferences.h"

using namespace schedule;
using namespace std::chrono;

namespace {

// ---------------------------------------------------------------- arithmetic

TEST(ScheduleArithmetic, DayModIsFloored) {
    // The negative inputs matter most: the C++ % operator keeps the sign of the dividend, so -100
    // % 86400 is -100, while the expected result is -100 + 86400 = 86300. -86401 lies one second
    // below a whole day and must give 86399, just as -1 does. Results stay in 0...86399.
    const std::vector<std::pair<int64_t, int64_t>> cases = {
        {0, 0}, {86399, 86399}, {86400, 0}, {-1, 86399}, {-100, 86300}, {-86400, 0}, {-86401, 86399}, {172801, 1}};
    for (auto [a, expected] : cases) EXPECT_EQ(day_mod(a), expected) << a;
}

// TimeOfDay values count up from midnight: 12:34:56 is 43200 + 2040 + 56 = 45296. The overload for
// a clock value must agree with it for the same time of day.
TEST(ScheduleArithmetic, TimeToSeconds) {
    EXPECT_EQ(time_to_seconds(TimeOfDay{0, 0, 0}), 0);
    EXPECT_EQ(time_to_seconds(TimeOfDay{23, 59, 59}), 86399);
    EXPECT_EQ(time_to_seconds(TimeOfDay{12, 34, 56}), 45296);
    // A clock value: the UTC second of the day, the fraction dropped, also
    // before 1970 and whatever the local zone is.
    const sys_days day = 2026y / December / 17;
    const auto t = day + 12h + 34min + 56s + 999ms;
    EXPECT_EQ(time_to_seconds(system_clock::time_point(t)), 45296);
    const sys_days old_day = 1969y / July / 20;
    // Before 1970 the count since the epoch is negative, so the fraction has to be dropped
    // downwards. 20:17:40.5 must give 72000 + 1020 + 40 = 73060; rounding towards zero would give
    // 73061.
    EXPECT_EQ(time_to_seconds(system_clock::time_point(old_day + 20h + 17min + 40s + 500ms)), 73060);
    // One millisecond before midnight belongs to the last second of the previous day. Rounding
    // towards zero would land on midnight and give 0 instead of 86399.
    EXPECT_EQ(time_to_seconds(system_clock::time_point(old_day - 1ms)), 86399);
}

// A window is half-open and lives on a 24-hour circle: its start second is inside, the second at
// start + length is not. 82800 + 7200 = 90000 wraps to 3600, so 3599 is inside and 3600 is
// outside. A length of zero or less holds no second, not even its own start.
TEST(ScheduleArithmetic, IsInWindow) {
    struct Case {
        int64_t start, length, now;
        bool inside;
    };
    // Starts need not lie in 0...86399. -180 means 86220 on the previous day, so a length of 900
    // reaches to 720, which is excluded; 86219 is one second too early. 86460 counts as 60, which
    // puts 65 five seconds into a window of ten.
    const std::vector<Case> cases = {
        {21600, 7200, 21600, true},
        {21600, 7200, 28800, false},
        {21600, 7200, 21599, false},
        {82800, 7200, 86399, true},
        {82800, 7200, 0, true},
        {82800, 7200, 3599, true},
        {82800, 7200, 3600, false},
        {82800, 7200, 82799, false},
        {100, 0, 100, false},
        {100, -5, 100, false},
        // A pre-task span widened below midnight: (120, 600) widened by 300.
        {-180, 900, 86280, true},
        {-180, 900, 719, true},
        {-180, 900, 720, false},
        {-180, 900, 86219, false},
        {86400 + 60, 10, 65, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(is_in_window(c.start, c.length, c.now), c.inside) << c.start << "+" << c.length << " @" << c.now;
    }
}

// Overlap is stricter than sharing a second. A window ending at 21600 + 7200 = 28800 collides with
// one that starts at 28800, although is_in_window puts that second outside the first; a start at
// 28801 is accepted. Windows of length 0 still take part, through their start.
TEST(ScheduleArithmetic, WindowsOverlapInEitherOrder) {
    struct Case {
        int64_t s1, l1, s2, l2;
        bool overlap;
    };
    // In the rows past midnight, 79200 + 14400 = 93600 wraps to 7200. A start at 3600 therefore
    // falls inside the first window, while 7201 is one second beyond its end.
    const std::vector<Case> cases = {
        {21600, 7200, 28800, 3600, true},                                 // touching
        {21600, 7200, 28801, 3600, false},                                // one second apart
        {82800, 3600, 0, 3600, true},                                     // touching across midnight
        {82800, 3600, 1, 3600, false},     {21600, 0, 21600, 0, true},    // equal starts, whatever the lengths
        {21600, 10, 21600, 7200, true},    {21600, 0, 21601, 10, false},  // length 0 one second before
        {21600, 7200, 23400, 0, true},                                    // length 0 inside
        {79200, 14400, 3600, 60, true},                                   // inside a window past midnight
        {79200, 14400, 7201, 60, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(windows_overlap(c.s1, c.l1, c.s2, c.l2), c.overlap)
            << c.s1 << "+" << c.l1 << " / " << c.s2 << "+" << c.l2;
        // Swapping the arguments must not change the answer, since which interval the user enters
        // first says nothing about which comes first in the day. This also tests each wrap-around
        // row from the other window's side.
        EXPECT_EQ(windows_overlap(c.s2, c.l2, c.s1, c.l1), c.overlap) << "swapped " << c.s1 << " / " << c.s2;
    }
}

// ------------------------------------------------------------------ parsers

TEST(ScheduleFields, ParseTime) {
    // Two or three parts are needed, each a whole number with optional blanks, sign and leading
    // zeros. The range check applies to the value, not the spelling: "-0:30" passes because -0 is
    // 0, "-1:00" does not. A number too large to be an hour is rejected however long it is, and a
    // missing third part means zero seconds.
    const std::vector<std::pair<std::string, std::optional<TimeOfDay>>> cases = {
        {"06:00", TimeOfDay{6, 0, 0}},
        {"06:00:30", TimeOfDay{6, 0, 30}},
        {"  6:5  ", TimeOfDay{6, 5, 0}},
        {"\t6 : 05 : 07\n", TimeOfDay{6, 5, 7}},
        {"-0:30", TimeOfDay{0, 30, 0}},
        {"+23:59:59", TimeOfDay{23, 59, 59}},
        {"0000000000000000000000006:00", TimeOfDay{6, 0, 0}},
        {"00:00", TimeOfDay{0, 0, 0}},
        {"24:00", std::nullopt},
        {"06:00:60", std::nullopt},
        {"06:60", std::nullopt},
        {"-1:00", std::nullopt},
        {"6", std::nullopt},
        {"6:30:", std::nullopt},
        {":30", std::nullopt},
        {"6:30:00:00", std::nullopt},
        {"", std::nullopt},
        {"   ", std::nullopt},
        {"6:3o", std::nullopt},
        {"6.5:00", std::nullopt},
        {"+-6:00", std::nullopt},
        {"6:+", std::nullopt},
        {"99999999999999999999999:00", std::nullopt},
        {"6:00 am", std::nullopt},
    };
    // Both sides are optionals, so a text that should fail but parses is a mismatch, as is a wrong
    // value. The quotes in the message make empty and blank inputs visible.
    for (const auto& [text, expected] : cases) EXPECT_EQ(parse_time(text), expected) << "'" << text << "'";
}

TEST(ScheduleFields, ParseSeconds) {
    // Numbers beyond 10^18 in either direction are clamped to that limit instead of being refused,
    // unlike the hours in parse_time. Two clamped values still add up within int64_t (2 * 10^18 is
    // below about 9.2 * 10^18), so a caller can sum them and test the range afterwards. Negative
    // numbers parse here; rejecting them is left to arm.
    const std::vector<std::pair<std::string, std::optional<int64_t>>> cases = {
        {"60", 60},
        {" +060 ", 60},
        {"-1", -1},
        {"0", 0},
        {"-0", 0},
        {"", std::nullopt},
        {"  ", std::nullopt},
        {"1.5", std::nullopt},
        {"abc", std::nullopt},
        {"1 2", std::nullopt},
        {"+", std::nullopt},
        {"0x10", std::nullopt},
        {"123456789012345678901234567890", 1'000'000'000'000'000'000},
        {"-123456789012345678901234567890", -1'000'000'000'000'000'000},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(parse_seconds(text), expected) << "'" << text << "'";
}

// ----------------------------------------------------------------- windows

TEST(ScheduleWindows, OfOneInterval) {
    // `toh` switches from one window for the whole interval to one window per full hour in it,
    // widened by `before` and `after` seconds. A Window is its start second of the day and its
    // length.
    struct Case {
        std::string name;
        TimeOfDay start, stop;
        bool toh;
        int64_t before, after;
        std::vector<Window> windows;
    };
    // With top-of-hour, both ends of the interval count: 06:00 to 08:00 holds the hours 6, 7 and
    // 8. The first window starts at 21600 - 60 = 21540 and lasts 60 + 120 = 180. Starts are
    // brought back into the day, so midnight less 60 seconds is 86340. Without a full hour the
    // list is empty, which arm turns into an error.
    const std::vector<Case> cases = {
        {"whole interval", {6, 0, 0}, {8, 0, 0}, false, 0, 0, {{21600, 7200}}},
        {"past midnight", {22, 0, 0}, {2, 0, 0}, false, 0, 0, {{79200, 14400}}},
        {"equal times", {6, 0, 0}, {6, 0, 0}, false, 0, 0, {{21600, 0}}},
        {"top of hour", {6, 0, 0}, {8, 0, 0}, true, 60, 120, {{21540, 180}, {25140, 180}, {28740, 180}}},
        {"first hour before midnight", {0, 0, 0}, {0, 30, 0}, true, 60, 0, {{86340, 60}}},
        {"no full hour", {6, 30, 0}, {6, 45, 0}, true, 60, 120, {}},
        {"equal, on the hour", {6, 0, 0}, {6, 0, 0}, true, 10, 20, {{21590, 30}}},
        {"equal, off the hour", {6, 0, 1}, {6, 0, 1}, true, 10, 20, {}},
        {"across midnight", {23, 30, 0}, {1, 30, 0}, true, 60, 120, {{86340, 180}, {3540, 180}}},
        {"whole hours to 06:00", {4, 0, 0}, {6, 0, 0}, true, 0, 1, {{14400, 1}, {18000, 1}, {21600, 1}}},
    };
    // The vectors are compared element by element, so the order counts too: windows come in the
    // order in which the interval reaches them. From 23:30 to 01:30 that puts 86340 before 3540.
    for (const Case& c : cases) {
        EXPECT_EQ(get_schedule_windows(c.start, c.stop, c.toh, c.before, c.after), c.windows) << c.name;
    }
}

// ------------------------------------------------------------------ arming

SchedulerFields fields(std::string start, std::string stop, std::string start2 = "", std::string stop2 = "") {
    // Leaving out the second pair gives empty texts, which arm takes as a single interval. The
    // seconds get usable values, but `top_of_hour` and `repeat` keep their defaults, so tests that
    // need them set them afterwards.
    SchedulerFields f;
    f.start = std::move(start);
    f.stop = std::move(stop);
    f.start2 = std::move(start2);
    f.stop2 = std::move(stop2);
    f.seconds_before = "60";
    f.seconds_after = "120";
    return f;
}

// Works on a copy and returns it, so calls can be wrapped around fields() within one expression.
// Both seconds texts are replaced, including the "60" and "120" set there.
SchedulerFields top_of_hour(SchedulerFields f, std::string before, std::string after) {
    f.top_of_hour = true;
    f.seconds_before = std::move(before);
    f.seconds_after = std::move(after);
    return f;
}

const std::string BAD_TIME = "Invalid time format. Use HH:MM or HH:MM:SS.";
const std::string BAD_TIME2 = "Invalid time format in start/stop time 2. Use HH:MM or HH:MM:SS, or leave both empty.";
const std::string BAD_TOH =
    "Invalid top-of-hour setting. Enter the seconds before and after the full hour as whole numbers.";
// Full hours lie 3600 seconds apart. Windows of 3600 seconds would touch their neighbours, and
// touching counts as overlap; 3599 leaves the one second that keeps them apart. A sum of 0 would
// give windows that hold no second.
const std::string BAD_TOH_SUM =
    "Invalid top-of-hour setting. Seconds before and after the full hour must add up to 1...3599.";
const std::string OVERLAP = "Recording times of start/stop time 1 and 2 overlap. Scheduler not enabled.";

TEST(ScheduleArming, FirstFailedCheckInOrder) {
    // Several rows break more than one rule, so the message shows which check comes first. Times
    // of interval 1 precede those of interval 2, then follow the seconds as numbers, their sum, a
    // full hour in each interval, and overlap last. For example, 06:30 to 06:45 has no full hour,
    // but "1.5" is reported first. The 23-digit number reaches the sum check because parse_seconds
    // clamps it.
    const std::vector<std::pair<SchedulerFields, std::string>> cases = {
        {fields("6:00", "x", "bad", ""), BAD_TIME},
        {fields("", "08:00"), BAD_TIME},
        {top_of_hour(fields("06:00", "08:00", "09:00", ""), "x", "x"), BAD_TIME2},
        {fields("06:00", "08:00", "", "10:00"), BAD_TIME2},
        {top_of_hour(fields("06:30", "06:45"), "1.5", "120"), BAD_TOH},
        {top_of_hour(fields("06:00", "08:00"), "", "120"), BAD_TOH},
        {top_of_hour(fields("06:00", "08:00"), "60", "-1"), BAD_TOH},
        {top_of_hour(fields("06:00", "08:00"), "sixty", "1"), BAD_TOH},
        {top_of_hour(fields("06:00", "08:00"), "0", "0"), BAD_TOH_SUM},
        {top_of_hour(fields("06:00", "08:00"), "3000", "600"), BAD_TOH_SUM},
        {top_of_hour(fields("06:00", "08:00"), "99999999999999999999999", "1"), BAD_TOH_SUM},
        {top_of_hour(fields("06:30", "06:45", "07:30", "07:45"), "60", "120"),
         "No full hour between start time 1 and stop time 1."},
        {top_of_hour(fields("05:00", "06:10", "07:30", "07:45"), "60", "120"),
         "No full hour between start time 2 and stop time 2."},
        {fields("06:00", "08:00", "08:00", "09:00"), OVERLAP},
        {fields("22:00", "02:00", "01:00", "03:00"), OVERLAP},
        {top_of_hour(fields("06:00", "06:00", "05:30", "06:30"), "60", "120"), OVERLAP},
    };
    for (const auto& [f, message] : cases) {
        const ArmResult r = arm(f, TaskSettings{});
        EXPECT_FALSE(r.ok()) << f.start << "-" << f.stop << " " << f.start2 << "-" << f.stop2;
        EXPECT_EQ(r.error, message) << f.start << "-" << f.stop << " " << f.start2 << "-" << f.stop2;
    }
}

TEST(ScheduleArming, WindowsAndWhatIsStored) {
    // Interval 2 one second after interval 1 is accepted; seconds fields
    // are stored trimmed whatever they hold, the start/stop texts as typed.
    SchedulerFields f = fields(" 6:00 ", "08:00", " 08:00:01", "09:00 ");
    f.repeat = true;
    f.seconds_before = " word ";
    f.seconds_after = "";
    ArmResult r = arm(f, TaskSettings{});
    ASSERT_TRUE(r.ok()) << r.error;
    // 08:00:01 is 28801 and 09:00 is 32400, which leaves a length of 3599. The third member is
    // true for the window that ends its interval; here each interval has a single window, so both
    // carry it.
    EXPECT_EQ(r.arming.windows, (std::vector<WindowEntry>{{21600, 7200, true}, {28801, 3599, true}}));
    EXPECT_EQ(r.arming.intervals_total, 2);
    // The blanks around " 6:00 " survive, while the texts of the second pair come back trimmed. "
    // word " raises no error because the seconds fields are parsed only when top-of-hour is on.
    // The members are listed in the order start, stop, start2, stop2, repeat, top_of_hour, seconds
    // before, seconds after.
    EXPECT_EQ(r.arming.prefs, (SchedulerFields{" 6:00 ", "08:00", "08:00:01", "09:00", true, false, "word", ""}));

    // Blank second pair: one interval, stored empty. Top-of-hour entries
    // mark only the last window of each interval.
    f = top_of_hour(fields("06:00", "08:00", "  ", "\t"), "+060", " 120");
    r = arm(f, TaskSettings{});
    ASSERT_TRUE(r.ok()) << r.error;
    // Three windows belong to one interval, so `intervals_total` stays 1 and the flag is set on
    // the 08:00 window alone. The scheduler needs this mark to know when an interval, and not just
    // a window, is over.
    EXPECT_EQ(r.arming.windows,
              (std::vector<WindowEntry>{{21540, 180, false}, {25140, 180, false}, {28740, 180, true}}));
    EXPECT_EQ(r.arming.intervals_total, 1);
    EXPECT_EQ(r.arming.prefs, (SchedulerFields{"06:00", "08:00", "", "", false, true, "+060", "120"}));

    // 3599 + 0 is the longest top-of-hour window; equal times without
    // top-of-hour give a window of length 0, accepted.
    EXPECT_TRUE(arm(top_of_hour(fields("06:00", "07:00"), "3599", "0"), TaskSettings{}).ok());
    r = arm(fields("06:00", "06:00"), TaskSettings{});
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.arming.windows, (std::vector<WindowEntry>{{21600, 0, true}}));
}

TEST(ScheduleArming, LogLinesAndTaskSettings) {
    struct Case {
        std::string name;
        SchedulerFields f;
        TaskSettings tasks;
        int64_t pre_task_seconds;
        std::vector<LogLine> log;
    };
    SchedulerFields daily = fields("06:00", "08:00");
    daily.repeat = true;
    const auto toh = top_of_hour(fields("06:00", "08:00"), "+060", "120");
    // `pre_task_seconds` is filled from the minutes even when pre-tasks are off: 5 gives 300 in
    // the first row. Minutes outside 0...1439 are clamped with a warning and do not prevent
    // arming, so 5000 becomes 1439 * 60 = 86340, a minute short of a day. The log shows parsed
    // numbers, so "+060" appears as 60 although it is stored as typed.
    const std::vector<Case> cases = {
        {"one-time, no tasks",
         fields("06:00", "08:00"),
         {false, 5, false},
         300,
         {{"One-time recording schedule enabled.", "info"}}},
        {"daily, both task lists",
         daily,
         {true, 5, true},
         300,
         {{"Daily recording schedule enabled.", "info"},
          {"Tasks are scheduled to run 5 minutes before start of recording.", "info"},
          {"Tasks are scheduled after end of recording.", "info"}}},
        {"top of hour",
         toh,
         {true, 0, true},
         0,
         {{"One-time recording schedule enabled.", "info"},
          {"Top-of-hour recording from 60 seconds before until 120 seconds after each full hour.", "info"},
          {"Tasks are scheduled to run 0 minutes before start of each recording.", "info"},
          {"Tasks are scheduled after end of each recording.", "info"}}},
        {"lead time below range",
         fields("06:00", "08:00"),
         {true, -5, false},
         0,
         {{"One-time recording schedule enabled.", "info"},
          {"Minutes before start of recording (-5) must lie in 0...1439; using 0.", "warning"},
          {"Tasks are scheduled to run 0 minutes before start of recording.", "info"}}},
        {"lead time above range",
         fields("06:00", "08:00"),
         {true, 5000, false},
         1439 * 60,
         {{"One-time recording schedule enabled.", "info"},
          {"Minutes before start of recording (5000) must lie in 0...1439; using 1439.", "warning"},
          {"Tasks are scheduled to run 1439 minutes before start of recording.", "info"}}},
    };
    for (const Case& c : cases) {
        const ArmResult r = arm(c.f, c.tasks);
        ASSERT_TRUE(r.ok()) << c.name;
        // Compares text, level and order of the lines. The warning about the lead time has to come
        // before the line that states the clamped value.
        EXPECT_EQ(r.arming.log, c.log) << c.name;
        EXPECT_EQ(r.arming.pre_task_seconds, c.pre_task_seconds) << c.name;
        EXPECT_EQ(r.arming.pre_tasks_enabled, c.tasks.pre_enabled) << c.name;
        EXPECT_EQ(r.arming.post_tasks_enabled, c.tasks.post_enabled) << c.name;
    }
}

TEST(ScheduleArming, PreferencesStoredAndRead) {
    osapi_test::TempHome home;
    // Preferences are reached through free functions, so their state is not tied to the locals of
    // this test. The reset at both ends keeps values from leaking in from earlier tests or out to
    // later ones.
    preferences::reset_for_tests();
    preferences::set_pref("tasks_pre", "enable_schedule", true);
    preferences::set_pref("tasks_pre", "time_before_minutes", 12);
    const TaskSettings tasks = read_task_settings();
    EXPECT_TRUE(tasks.pre_enabled);
    EXPECT_EQ(tasks.pre_minutes, 12);
    // Nothing was set for the post-recording tasks, so this checks the value used when the
    // preference is absent.
    EXPECT_FALSE(tasks.post_enabled);

    // The texts are stored exactly as passed, including the blanks in " 6:00 "; trimming is the
    // work of arm, not of this function. The two seconds fields are stored under longer key names
    // than their members have.
    store_timer_prefs(SchedulerFields{" 6:00 ", "08:00", "09:00", "10:00", true, true, "+060", "120"});
    EXPECT_EQ(preferences::get_pref("timer", "start"), " 6:00 ");
    EXPECT_EQ(preferences::get_pref("timer", "stop"), "08:00");
    EXPECT_EQ(preferences::get_pref("timer", "start2"), "09:00");
    EXPECT_EQ(preferences::get_pref("timer", "stop2"), "10:00");
    EXPECT_EQ(preferences::get_pref("timer", "repeat"), true);
    EXPECT_EQ(preferences::get_pref("timer", "top_of_hour"), true);
    EXPECT_EQ(preferences::get_pref("timer", "top_of_hour_seconds_before"), "+060");
    EXPECT_EQ(preferences::get_pref("timer", "top_of_hour_seconds_after"), "120");
    preferences::reset_for_tests();
}

TEST(ScheduleCountdown, Texts) {
    // From a minute upwards the time is rounded up to whole minutes, so 61 seconds show as 2
    // minutes. The form of the text is chosen from the seconds before rounding: 3599 still reads
    // "60 minutes", and 3600 is the first value shown in hours. 7170 seconds are 119.5 minutes,
    // rounded to 120, hence 2 hours 0 minutes.
    const std::vector<std::pair<int64_t, std::string>> cases = {
        {0, "Starting in 0 seconds."},
        {59, "Starting in 59 seconds."},
        {60, "Starting in 1 minutes."},
        {61, "Starting in 2 minutes."},
        {3599, "Starting in 60 minutes."},
        {3600, "Starting in 1 hours 0 minutes."},
        {3601, "Starting in 1 hours 1 minutes."},
        {7170, "Starting in 2 hours 0 minutes."},
        {86340, "Starting in 23 hours 59 minutes."},
        {86341, "Starting in 24 hours 0 minutes."},
    };
    for (const auto& [t, text] : cases) EXPECT_EQ(countdown_text(t), text) << t;
}

// ------------------------------------------------------------ simulated days

// The main window as the scheduler sees it: a fake UTC clock, a recording
// that starts (at once or after a delay, through a start token) and stops,
// task runs and folder sessions, all written down as timed events.
class Sim {
public:
    explicit Sim(SchedulerFields f, TaskSettings tasks = {}) : fields_(std::move(f)), tasks_(tasks) {}

    // Seconds since 00:00:00 UTC of the first simulated day.
    static int64_t at(int day, int h, int m, int s = 0) { return day * 86400 + h * 3600 + m * 60 + s; }

    // Arms without making a check. The first check follows one step later in run_to, so a schedule
    // armed at 05:57:00 inside its lead time runs its pre-tasks at 05:57:01. A failed ASSERT
    // leaves only this function; the calling test carries on.
    void arm_at(int64_t t) {
        set_clock(t);
        const ArmResult r = arm(fields_, tasks_);
        ASSERT_TRUE(r.ok()) << r.error;
        repeat = r.arming.prefs.repeat;
        carry_out(scheduler.enable(r.arming));
    }

    // Checks once per `step` seconds up to and including `t`.
    void run_to(int64_t t, int64_t step = 1) {
        // The clock never passes `t`, but may stop short of it when the step does not fit: from
        // 05:00:01 in steps of two, a run to 09:00:00 makes its last check at 08:59:59. Tests use
        // this to choose which seconds the scheduler gets to see.
        while (clock() + step <= t) {
            set_clock(clock() + step);
            tick();
        }
    }

    // One status run: the start steps that have come due, then the check.
    void tick() {
        // A pending start is settled before the check, so the scheduler sees the recording in the
        // same tick in which it begins. It takes effect only if its token is still the current
        // one; a later start or stop raises the token and turns it into a no-op. `valid` must be
        // read before reset() destroys the pair.
        if (pending_ && clock() >= pending_->second) {
            const bool valid = pending_->first == start_token_;
            pending_.reset();
            if (valid) {
                recording = true;
                record("recording");
            }
        }
        // The scheduler holds neither the clock nor the recording state; it gets both as a
        // snapshot and answers with actions. carry_out then performs them in order, and what they
        // change is first seen by the next check.
        if (scheduler.schedule_enabled) {
            carry_out(scheduler.check({utc_seconds(), recording, folder_session, repeat}));
        }
    }

    void press_disable() { carry_out(scheduler.disable(repeat)); }

    // The window's recording_stop: post-recording tasks run modally.
    void recording_stop() {
        // Returning early when nothing records keeps a stop after a failed or still pending start
        // from logging an event or running tasks.
        if (!recording) return;
        // Lasts until the function returns, so checks made from inside the task run are held back.
        // `recording` stays true until the tasks are done; without this guard, such a check could
        // find the window over and ask for a second stop. run_tasks creates another Busy inside
        // this one, so the two have to nest.
        Scheduler::Busy busy(scheduler);
        record("stop");
        if (scheduler.schedule_post_tasks_enabled) run_tasks("tasks_post [schedule, success]");
        recording = false;
    }

    std::vector<std::string> events;
    // Differs from the empty text that a disarm writes, so a status that was never set can be told
    // from one that was cleared.
    std::string status2 = "(untouched)";
    Scheduler scheduler;
    bool recording = false;
    bool folder_session = false;
    bool repeat = false;
    int64_t start_delay_s = 0;  // seconds from the start request to `recording`
    bool start_fails = false;
    std::function<void()> inside_tasks;  // runs inside every modal task run

    system_clock::time_point now() const { return system_clock::time_point(BASE + seconds(clock_)); }
    // Gives seconds since 1970, not since the first simulated day. BASE is a UTC midnight, so the
    // time of day is the same as in `clock_`.
    int64_t utc_seconds() const { return floor<seconds>(now()).time_since_epoch().count(); }
    int64_t clock() const { return clock_; }
    // Moves the clock without a check and in either direction, which lets a test set it back and
    // then call tick() itself.
    void set_clock(int64_t t) { clock_ = t; }

private:
    static inline const sys_days BASE = 2026y / December / 17;

    // "<day> HH:MM:SS <what>"
    void record(const std::string& what) {
        // Handles 0 to 99, enough for hours, minutes and seconds. For 21540 the calls below yield
        // 5, then 359 % 60 = 59, then 0, giving "05:59:00".
        const auto two = [](int64_t v) { return std::string{char('0' + v / 10), char('0' + v % 10)}; };
        const int64_t s = day_mod(clock_);
        events.push_back(std::to_string(clock_ / 86400) + " " + two(s / 3600) + ":" + two(s / 60 % 60) + ":" +
                         two(s % 60) + " " + what);
    }

    void run_tasks(const std::string& what) {
        // Stands for a modal task run during which the window would still receive status ticks.
        // The event is written before `inside_tasks` is called, so anything a nested run_to
        // records follows it in the list.
        Scheduler::Busy busy(scheduler);
        record("run " + what);
        if (inside_tasks) inside_tasks();
    }

    void carry_out(const std::vector<Action>& actions) {
        // The order of the actions is part of what the tests check: one answer can hold a stop, a
        // pre-task run and the next start. Disarm re-enters this function through press_disable
        // with a list of its own, and its actions are finished before the outer list goes on.
        for (const Action& a : actions) {
            switch (a.kind) {
                case Action::Log:
                    record(a.level == "info" ? a.text : a.level + ": " + a.text);
                    break;
                case Action::RunPreTasks:
                    run_tasks("tasks_pre [schedule]");
                    break;
                // The label "[schedule]" marks post-recording tasks started by the scheduler
                // itself. Those started by recording_stop carry "[schedule, success]", so the
                // expected events tell the two routes apart.
                case Action::RunPostTasks:
                    run_tasks("tasks_post [schedule]");
                    break;
                case Action::BeginFolderSession:
                    folder_session = true;
                    record("begin folder session");
                    break;
                // Writes an event only if a session is open, so a request to end one without a
                // matching begin leaves no trace in the list.
                case Action::EndFolderSession:
                    if (folder_session) record("end folder session");
                    folder_session = false;
                    break;
                case Action::StartRecording:
                    if (recording) break;
                    record("start");
                    // Every start that is not ignored takes a new token, even one that then fails,
                    // so an older pending start can no longer take effect. With no delay the
                    // recording is on at once and writes no separate "recording" event.
                    ++start_token_;
                    if (start_fails) {
                        record("Aborted due to error.");
                    } else if (start_delay_s == 0) {
                        recording = true;
                    } else {
                        pending_ = std::make_pair(start_token_, clock_ + start_delay_s);
                    }
                    break;
                case Action::StopRecording:
                    // Raised before recording_stop, which returns early while a start is still
                    // pending. The token is what cancels that start; otherwise it would begin a
                    // recording after its window had ended.
                    ++start_token_;
                    recording_stop();
                    break;
                case Action::Disarm:
                    press_disable();
                    break;
                case Action::UpdateControls:
                    break;
                case Action::SetStatus2:
                    status2 = a.text;
                    break;
            }
        }
    }

    SchedulerFields fields_;
    TaskSettings tasks_;
    int64_t clock_ = 0;
    int start_token_ = 0;
    // Token and due time of a delayed start, with the time on the scale of `clock_`. At most one
    // waits; a newer start replaces it.
    std::optional<std::pair<int, int64_t>> pending_;
};

using Events = std::vector<std::string>;

TEST(ScheduleDays, DailyPastMidnightRepeatsAndNeverDisarms) {
    SchedulerFields f = fields("22:00", "02:00");
    f.repeat = true;
    Sim sim(f);
    sim.arm_at(Sim::at(0, 12, 0));
    // 21:59:01 is 59 seconds before 22:00, where the countdown still counts single seconds. The
    // later run ends at noon of day 3, ten hours before the next start.
    sim.run_to(Sim::at(0, 21, 59, 1));
    EXPECT_EQ(sim.status2, "Starting in 59 seconds.");
    sim.run_to(Sim::at(3, 12, 0));
    EXPECT_EQ(sim.events, (Events{"0 12:00:00 Daily recording schedule enabled.", "0 22:00:00 start", "1 02:00:00 stop",
                                  "1 22:00:00 start", "2 02:00:00 stop", "2 22:00:00 start", "3 02:00:00 stop"}));
    EXPECT_TRUE(sim.scheduler.schedule_enabled);
    EXPECT_EQ(sim.scheduler.schedule_intervals_done, 3);
    EXPECT_EQ(sim.status2, "Starting in 10 hours 0 minutes.");
}

TEST(ScheduleDays, OneTimeTwoIntervalsDisarmsAfterTheLaterOne) {
    // Interval 2 lies earlier in the day: it comes round the next morning.
    Sim sim(fields("06:00", "08:00", "01:00:00", "01:30"));
    sim.arm_at(Sim::at(0, 5, 0));
    sim.run_to(Sim::at(0, 5, 58, 0));
    EXPECT_EQ(sim.status2, "Starting in 2 minutes.");
    // The check at 08:00:00 makes the stop, so the new countdown is read one second later. From
    // there to 01:00:00 the next day are 16:59:59, rounded up to 17 hours 0 minutes.
    sim.run_to(Sim::at(0, 8, 0, 1));
    EXPECT_EQ(sim.status2, "Starting in 17 hours 0 minutes.");
    sim.run_to(Sim::at(2, 12, 0));
    EXPECT_EQ(sim.events,
              (Events{"0 05:00:00 One-time recording schedule enabled.", "0 06:00:00 start", "0 08:00:00 stop",
                      "1 01:00:00 start", "1 01:30:00 stop", "1 01:30:00 One-time recording schedule disabled."}));
    EXPECT_FALSE(sim.scheduler.schedule_enabled);
    EXPECT_EQ(sim.status2, "");
}

TEST(ScheduleDays, TopOfHourSharesOneFolderSessionAndRunsTasksBeforeEachWindow) {
    Sim sim(top_of_hour(fields("06:00", "08:00"), "60", "120"), TaskSettings{true, 5, true});
    sim.arm_at(Sim::at(0, 5, 0));
    sim.run_to(Sim::at(0, 9, 0));
    // The lead time counts from the widened window, not from the full hour: 06:00 less 60 seconds
    // is 05:59, less 5 minutes is 05:54. The session begins before the first start and ends after
    // the post-tasks of the 08:00 window, the one marked as last of its interval. Disarming
    // follows it.
    EXPECT_EQ(sim.events,
              (Events{"0 05:00:00 One-time recording schedule enabled.",
                      "0 05:00:00 Top-of-hour recording from 60 seconds before until 120 seconds after each full hour.",
                      "0 05:00:00 Tasks are scheduled to run 5 minutes before start of each recording.",
                      "0 05:00:00 Tasks are scheduled after end of each recording.",
                      "0 05:54:00 Executing tasks before start of recording.",
                      "0 05:54:00 run tasks_pre [schedule]",
                      "0 05:59:00 begin folder session",
                      "0 05:59:00 start",
                      "0 06:02:00 stop",
                      "0 06:02:00 run tasks_post [schedule, success]",
                      "0 06:54:00 Executing tasks before start of recording.",
                      "0 06:54:00 run tasks_pre [schedule]",
                      "0 06:59:00 start",
                      "0 07:02:00 stop",
                      "0 07:02:00 run tasks_post [schedule, success]",
                      "0 07:54:00 Executing tasks before start of recording.",
                      "0 07:54:00 run tasks_pre [schedule]",
                      "0 07:59:00 start",
                      "0 08:02:00 stop",
                      "0 08:02:00 run tasks_post [schedule, success]",
                      "0 08:02:00 end folder session",
                      "0 08:02:00 One-time recording schedule disabled."}));
}

TEST(ScheduleDays, PreTaskLeadTimeAndArmingLate) {
    struct Case {
        std::string name;
        int64_t lead_minutes;
        int64_t arm_at;
        Events events;
    };
    // Tasks that are due run at the first check inside the span from the lead time to the window's
    // end, and before the start if both fall on one check. Arming at 07:00 therefore gives tasks
    // and start together at 07:00:01. Each row expects a single task run, however many checks fall
    // into the span.
    const std::vector<Case> cases = {
        {"lead 0",
         0,
         Sim::at(0, 5, 0),
         {"0 06:00:00 Executing tasks before start of recording.", "0 06:00:00 run tasks_pre [schedule]",
          "0 06:00:00 start", "0 08:00:00 stop", "0 08:00:00 One-time recording schedule disabled."}},
        {"lead 5",
         5,
         Sim::at(0, 5, 0),
         {"0 05:55:00 Executing tasks before start of recording.", "0 05:55:00 run tasks_pre [schedule]",
          "0 06:00:00 start", "0 08:00:00 stop", "0 08:00:00 One-time recording schedule disabled."}},
        {"armed inside the lead time",
         5,
         Sim::at(0, 5, 57),
         {"0 05:57:01 Executing tasks before start of recording.", "0 05:57:01 run tasks_pre [schedule]",
          "0 06:00:00 start", "0 08:00:00 stop", "0 08:00:00 One-time recording schedule disabled."}},
        {"armed inside the window",
         5,
         Sim::at(0, 7, 0),
         {"0 07:00:01 Executing tasks before start of recording.", "0 07:00:01 run tasks_pre [schedule]",
          "0 07:00:01 start", "0 08:00:00 stop", "0 08:00:00 One-time recording schedule disabled."}},
    };
    for (const Case& c : cases) {
        Sim sim(fields("06:00", "08:00"), TaskSettings{true, c.lead_minutes, false});
        sim.arm_at(c.arm_at);
        sim.events.clear();
        sim.run_to(Sim::at(0, 9, 0));
        EXPECT_EQ(sim.events, c.events) << c.name;
    }
}

TEST(ScheduleDays, DisarmBeforeDuringAndAfterAWindow) {
    struct Case {
        std::string name;
        TaskSettings tasks;
        bool repeat;
        int64_t disarm_at;
        Events at_disarm;   // events of the disarm itself
        Events afterwards;  // what follows until the hand stop at 09:00
    };
    // What a disarm does depends on how far the window has come. Pre-tasks without a recording get
    // their post-tasks at once; during a recording the post-tasks wait for its stop. Without
    // pre-tasks the post-tasks are dropped along with the schedule, so the hand stop runs none.
    // The last row needs `repeat`, since a one-time schedule would already have disarmed itself at
    // 08:00.
    const std::vector<Case> cases = {
        {"pre-tasks ran, window not begun",
         {true, 5, true},
         false,
         Sim::at(0, 5, 58),
         {"0 05:58:00 One-time recording schedule disabled.", "0 05:58:00 Executing tasks after end of recording.",
          "0 05:58:00 run tasks_post [schedule]"},
         {}},
        {"during the recording",
         {true, 5, true},
         false,
         Sim::at(0, 7, 0),
         {"0 07:00:00 One-time recording schedule disabled.",
          "0 07:00:00 Tasks remain scheduled after end of recording."},
         {"0 09:00:00 stop", "0 09:00:00 run tasks_post [schedule, success]"}},
        {"during, only post-tasks for the schedule",
         {false, 5, true},
         false,
         Sim::at(0, 7, 0),
         {"0 07:00:00 One-time recording schedule disabled."},
         {"0 09:00:00 stop"}},
        {"after the window",
         {true, 5, true},
         true,
         Sim::at(0, 8, 30),
         {"0 08:30:00 Daily recording schedule disabled."},
         {}},
    };
    for (const Case& c : cases) {
        SchedulerFields f = fields("06:00", "08:00");
        f.repeat = c.repeat;
        Sim sim(f, c.tasks);
        sim.arm_at(Sim::at(0, 5, 0));
        sim.run_to(c.disarm_at);
        sim.events.clear();
        sim.press_disable();
        EXPECT_EQ(sim.events, c.at_disarm) << c.name;
        EXPECT_FALSE(sim.scheduler.schedule_enabled) << c.name;
        EXPECT_EQ(sim.status2, "") << c.name;
        sim.events.clear();
        // With the schedule off, tick makes no checks and the recording runs on past the window's
        // end at 08:00. It takes the call below to stop it; in the rows where nothing records,
        // that call does nothing.
        sim.run_to(Sim::at(0, 9, 0));
        sim.recording_stop();  // "Stop Recording" by hand
        EXPECT_EQ(sim.events, c.afterwards) << c.name;
    }
}

TEST(ScheduleDays, WindowOfLengthZeroNeverStarts) {
    SchedulerFields f = fields("06:00", "06:00");
    f.repeat = true;
    Sim sim(f);
    sim.arm_at(Sim::at(0, 5, 0));
    // At 06:00:00 the countdown reaches 0, but no second lies inside the window, so nothing
    // starts. One second later the next start is 86399 seconds away, which rounds up to 24 hours.
    // `repeat` keeps the schedule armed beyond that.
    sim.run_to(Sim::at(0, 6, 0));
    EXPECT_EQ(sim.status2, "Starting in 0 seconds.");
    sim.run_to(Sim::at(0, 6, 0, 1));
    EXPECT_EQ(sim.status2, "Starting in 24 hours 0 minutes.");
    sim.run_to(Sim::at(2, 7, 0));
    EXPECT_EQ(sim.events, (Events{"0 05:00:00 Daily recording schedule enabled."}));
}

TEST(ScheduleDays, FailedStartIsNotRetriedInItsWindow) {
    SchedulerFields f = fields("06:00", "06:10");
    f.repeat = true;
    Sim sim(f);
    sim.start_fails = true;
    sim.arm_at(Sim::at(0, 5, 0));
    sim.run_to(Sim::at(0, 6, 9, 59));
    EXPECT_EQ(sim.status2, "Starting in 1 seconds.");  // the last countdown, before the window
    sim.run_to(Sim::at(0, 6, 10));
    EXPECT_EQ(sim.status2, "Starting in 1 seconds.");  // the Stop check writes none
    // From 06:10:01 to 06:00 the next day are 86400 - 601 = 85799 seconds, rounded up to 1430
    // minutes or 23 hours 50 minutes. The interval counts as done although nothing was recorded,
    // and no stop is logged because recording_stop found no recording.
    sim.run_to(Sim::at(0, 6, 10, 1));
    EXPECT_EQ(sim.status2, "Starting in 23 hours 50 minutes.");
    EXPECT_EQ(sim.events, (Events{"0 05:00:00 Daily recording schedule enabled.", "0 06:00:00 start",
                                  "0 06:00:00 Aborted due to error."}));
    EXPECT_EQ(sim.scheduler.schedule_intervals_done, 1);
}

// ------------------------------------------------- faults that must not return

TEST(ScheduleMended, NoCheckRunsInsideADisarmOrStopTaskRun) {
    // Disarmed with the pre-tasks done: while the post-recording tasks run,
    // the window begins and status ticks come; nothing may start.
    Sim sim(fields("06:00", "08:00"), TaskSettings{true, 5, true});
    sim.arm_at(Sim::at(0, 5, 0));
    sim.run_to(Sim::at(0, 5, 59, 58));
    sim.inside_tasks = [&] {
        EXPECT_FALSE(sim.scheduler.schedule_enabled);
        // Runs inside the post-task run that press_disable starts and carries the clock across
        // 06:00:00. The schedule must already be off when those tasks begin, or one of these ticks
        // would start the recording.
        sim.run_to(Sim::at(0, 6, 0, 5));
    };
    sim.press_disable();
    EXPECT_FALSE(sim.recording);
    EXPECT_EQ(std::count(sim.events.begin(), sim.events.end(), "0 06:00:00 start"), 0);

    // A stop made by the close request while armed: its post-recording task
    // run outlasts the window, and the checks inside it must not stop again.
    Sim closing(fields("06:00", "08:00"), TaskSettings{false, 5, true});
    closing.arm_at(Sim::at(0, 5, 0));
    closing.run_to(Sim::at(0, 7, 59, 58));
    // Here the schedule stays armed and `recording` is still true while the clock crosses the
    // window's end at 08:00:00. What holds the checks back is the Busy object in recording_stop,
    // not the enabled flag as in the first half.
    closing.inside_tasks = [&] { closing.run_to(Sim::at(0, 8, 0, 5)); };
    closing.events.clear();
    closing.recording_stop();
    EXPECT_EQ(closing.events, (Events{"0 07:59:58 stop", "0 07:59:58 run tasks_post [schedule, success]"}));
    EXPECT_FALSE(closing.recording);
}

TEST(ScheduleMended, StartOvertakenByTheWindowEndLeavesNoRecording) {
    // The start steps take longer than the one-second window.
    SchedulerFields f = fields("06:00:00", "06:00:01");
    f.repeat = true;
    Sim sim(f);
    sim.start_delay_s = 3;
    sim.arm_at(Sim::at(0, 5, 0));
    // The start asked for at 06:00:00 falls due at 06:00:03, but the stop at 06:00:01 has raised
    // the token, so it is dropped. No "stop" event appears because nothing was recording yet.
    sim.run_to(Sim::at(0, 6, 1));
    EXPECT_EQ(sim.events, (Events{"0 05:00:00 Daily recording schedule enabled.", "0 06:00:00 start"}));
    EXPECT_FALSE(sim.recording);

    // A start in time still records, and is stopped.
    sim.start_delay_s = 1;
    sim.events.clear();
    // With a delay of one second, start and window end meet in the tick at 06:00:01: the pending
    // start is settled first, then the check sees a recording to stop. Both events thus carry the
    // same second.
    sim.run_to(Sim::at(1, 6, 0, 5));
    EXPECT_EQ(sim.events, (Events{"1 06:00:00 start", "1 06:00:01 recording", "1 06:00:01 stop"}));
    EXPECT_FALSE(sim.recording);
}

TEST(ScheduleMended, WindowsOneSecondApartKeepTheirOwnBookkeeping) {
    // Checks every two seconds step over the one-second gap between the
    // intervals: interval 1 is stopped and counted before interval 2 starts.
    Sim sim(fields("06:00", "08:00", "08:00:01", "08:30"), TaskSettings{true, 0, true});
    sim.arm_at(Sim::at(0, 5, 0, 1));
    // The checks fall on odd seconds: 07:59:59 is still in interval 1 and 08:00:01 is already the
    // first second of interval 2. That one check has to stop, run the post-tasks, count the
    // interval and then run pre-tasks and start for the next. A stop tied to finding a moment
    // outside both windows would not happen here.
    sim.run_to(Sim::at(0, 9, 0), 2);
    EXPECT_EQ(sim.events,
              (Events{"0 05:00:01 One-time recording schedule enabled.",
                      "0 05:00:01 Tasks are scheduled to run 0 minutes before start of recording.",
                      "0 05:00:01 Tasks are scheduled after end of recording.",
                      "0 06:00:01 Executing tasks before start of recording.", "0 06:00:01 run tasks_pre [schedule]",
                      "0 06:00:01 start", "0 08:00:01 stop", "0 08:00:01 run tasks_post [schedule, success]",
                      "0 08:00:01 Executing tasks before start of recording.", "0 08:00:01 run tasks_pre [schedule]",
                      "0 08:00:01 start", "0 08:30:01 stop", "0 08:30:01 run tasks_post [schedule, success]",
                      "0 08:30:01 One-time recording schedule disabled."}));

    // Top-of-hour windows one second apart: the session spans both.
    Sim toh(top_of_hour(fields("06:00", "07:00"), "1799", "1800"));
    toh.arm_at(Sim::at(0, 5, 0, 1));
    // 1799 + 1800 = 3599, so the first window runs from 05:30:01 up to 06:30:00 and the next
    // begins at 06:30:01. Both belong to one interval, hence no end of session between the stop
    // and the start at 06:30:01.
    toh.run_to(Sim::at(0, 8, 0), 2);
    EXPECT_EQ(toh.events, (Events{"0 05:00:01 One-time recording schedule enabled.",
                                  "0 05:00:01 Top-of-hour recording from 1799 seconds before until 1800 seconds "
                                  "after each full hour.",
                                  "0 05:30:01 begin folder session", "0 05:30:01 start", "0 06:30:01 stop",
                                  "0 06:30:01 start", "0 07:30:01 stop", "0 07:30:01 end folder session",
                                  "0 07:30:01 One-time recording schedule disabled."}));
}

TEST(ScheduleMended, OneTimeScheduleDisarmsWhenItsLastWindowPassesUnseen) {
    struct Case {
        std::string name;
        SchedulerFields f;
        Events events;
    };
    // None of these windows contains a second at which a check is made: the first holds 06:00:00
    // alone, between the checks at 05:59:59 and 06:00:01. The schedule must notice that the window
    // was passed, or a one-time schedule would stay armed. The run over two days also shows that
    // the disarm happens once.
    const std::vector<Case> cases = {
        {"one-second window between two checks",
         fields("06:00:00", "06:00:01"),
         {"0 06:00:01 One-time recording schedule disabled."}},
        {"window of length 0", fields("06:00", "06:00"), {"0 06:00:01 One-time recording schedule disabled."}},
        {"one-second window at midnight",
         fields("00:00:00", "00:00:01"),
         {"1 00:00:01 One-time recording schedule disabled."}},
    };
    for (const Case& c : cases) {
        Sim sim(c.f);
        sim.arm_at(Sim::at(0, 5, 0, 1));
        sim.events.clear();
        sim.run_to(Sim::at(2, 8, 0), 2);  // checks at odd seconds only
        EXPECT_EQ(sim.events, c.events) << c.name;
        EXPECT_FALSE(sim.scheduler.schedule_enabled) << c.name;
    }

    // Top-of-hour: the first window is recorded, the last passes unseen;
    // its interval still ends, with its folder session.
    Sim sim(top_of_hour(fields("06:00", "07:00"), "1", "0"));
    sim.arm_at(Sim::at(0, 5, 0, 1));
    sim.events.clear();
    sim.run_to(Sim::at(0, 6, 30, 1), 2);  // odd seconds: 05:59:59 is seen
    // A single one-second step moves the checks from odd to even seconds. The windows are one
    // second long, at 05:59:59 and 06:59:59; the second falls between the checks at 06:59:58 and
    // 07:00:00 and is skipped.
    sim.run_to(Sim::at(0, 6, 30, 2), 1);
    sim.run_to(Sim::at(0, 8, 0), 2);  // even seconds: 06:59:59 is not
    EXPECT_EQ(sim.events,
              (Events{"0 05:59:59 begin folder session", "0 05:59:59 start", "0 06:00:01 stop",
                      "0 07:00:00 end folder session", "0 07:00:00 One-time recording schedule disabled."}));
}

TEST(ScheduleMended, AClockSetBackEndsNoWindow) {
    // The UTC clock is set back a second (a time correction) before and
    // during a one-time window: no window has passed, the recording still
    // stops at the window's end, and only then is the schedule over.
    Sim sim(top_of_hour(fields("06:00", "07:00"), "60", "60"));
    sim.arm_at(Sim::at(0, 5, 0));
    sim.events.clear();
    // Each round checks one second past `back_to` and then again at `back_to`, so the scheduler
    // sees time run backwards by one second. Taken modulo a day, a step of -1 equals 86399
    // forwards and would appear to pass every window. 05:30 lies before the first window, 06:00:30
    // inside it.
    for (const int64_t back_to : {Sim::at(0, 5, 30), Sim::at(0, 6, 0, 30)}) {
        sim.run_to(back_to + 1);
        sim.set_clock(back_to);
        sim.tick();
    }
    sim.run_to(Sim::at(0, 8, 0));
    EXPECT_EQ(sim.events, (Events{"0 05:59:00 begin folder session", "0 05:59:00 start", "0 06:01:00 stop",
                                  "0 06:59:00 start", "0 07:01:00 stop", "0 07:01:00 end folder session",
                                  "0 07:01:00 One-time recording schedule disabled."}));
}

}  // namespace
