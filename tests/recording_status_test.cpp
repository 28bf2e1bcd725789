/*
 * Checks the functions that word the receiver status, adapt the data poll period and schedule and
 * word the overflow reports, using plain values and no receiver. Most tests walk a table of inputs
 * and expected results. The text and due time functions are checked from their arguments alone.
 * The poll period is different: adjust_timer() updates the PollTimer it is given, so the order of
 * the ticks within a sequence matters.
 */
#include "recording_status.h"

#include <gtest/gtest.h>

#include <vector>

using namespace recording_status;
using tqv650control::ControlStatus;
using tqv650control::OverflowCount;

namespace {

ControlStatus status_of(double temperature, std::int64_t packets, bool att, bool ov1, bool ov2) {
    ControlStatus s;
    s.temperature = temperature;
    s.packets_received = packets;
    s.tqv650_flags.auto_att = att;
    s.tqv650_flags.overflow_ch1 = ov1;
    s.tqv650_flags.overflow_ch2 = ov2;
    return s;
}

}  // namespace

TEST(RecordingStatusText, StatusLineRoundsAndListsFlagsInOrder) {
    struct Case {
        ControlStatus status;
        const char* live;
        const char* final_line;
    };
    const std::vector<Case> cases = {
        {status_of(41.0, 0, false, false, false), "Temp: 41.0\u00b0C, Packets received: 0",
         "Temp: 41.0\u00b0C, Packets received: 0"},
        {status_of(41.25, 7, false, false, false), "Temp: 41.2\u00b0C, Packets received: 7", nullptr},
        {status_of(41.35, 7, false, false, false), "Temp: 41.4\u00b0C, Packets received: 7", nullptr},
        {status_of(39.999, 12345, false, false, false), "Temp: 40.0\u00b0C, Packets received: 12345", nullptr},
        {status_of(50.0, 3, true, true, true), "Temp: 50.0\u00b0C, Packets received: 3, AutoATT, Overflow CH1/2",
         "Temp: 50.0\u00b0C, Packets received: 3"},
        {status_of(50.0, 3, false, true, false), "Temp: 50.0\u00b0C, Packets received: 3, Overflow CH1", nullptr},
        {status_of(50.0, 3, false, false, true), "Temp: 50.0\u00b0C, Packets received: 3, Overflow CH2", nullptr},
        {status_of(50.0, 3, true, false, false), "Temp: 50.0\u00b0C, Packets received: 3, AutoATT", nullptr},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(get_status_string(c.status, false), c.live);
        if (c.final_line) {
            EXPECT_EQ(final_status_line(c.status), c.final_line);
        }
    }
}

TEST(RecordingStatusText, FinalLineWithoutStatusHasNoValues) {
    // Only fragments are checked, so the rest of the wording may change without breaking this
    // test.
    const std::string line = final_status_line(std::nullopt);
    EXPECT_EQ(line.find("Temp:"), std::string::npos);
    EXPECT_NE(line.find("No receiver status"), std::string::npos);
}

TEST(DataTimerPeriod, FollowsTheBlockCountsWithinLimits) {
    // Each step: blocks of the tick, then the period afterwards and whether
    // the timer was restarted.
    struct Step {
        std::size_t blocks;
        int period_after;
        bool restarted;
    };
    struct Sequence {
        int start_ms;
        std::vector<Step> steps;
    };
    // The period is scaled towards 100 blocks a tick: 10 ms * 100 / 250 gives 4 ms, and 10 * 100 /
    // 5 gives 200 ms. The first count becomes the average; later ones enter with one fifth, so 250
    // followed by 100 gives 0.8 * 250 + 0.2 * 100 = 220. The fraction is cut off, which turns 1.8
    // ms into 1.
    const std::vector<Sequence> sequences = {
        {10, {{250, 4, true}, {100, 1, true}}},                     // 250 -> 4 ms; average 220 at 4 ms -> 1.8 ms -> 1
        {10, {{5, 200, true}}},                                     // few blocks: longer period
        {10, {{0, 10, false}, {100, 10, false}, {95, 10, false}}},  // none, exact, within 10 %
        {10, {{1, 1000, true}}},                                    // clamped at 1000 ms
        {1000, {{100, 1000, false}, {50, 1000, false}}},            // at the top it stays
        {2, {{100000, 1, true}}},                                   // clamped at 1 ms
    };
    for (const auto& seq : sequences) {
        // One timer for the whole sequence, because the average and the period carry over from
        // step to step.
        PollTimer timer;
        timer.timer_interval_ms = seq.start_ms;
        for (const auto& step : seq.steps) {
            const auto restart = adjust_timer(timer, step.blocks);
            EXPECT_EQ(restart.has_value(), step.restarted) << seq.start_ms << " ms, " << step.blocks << " blocks";
            EXPECT_EQ(timer.timer_interval_ms, step.period_after)
                << seq.start_ms << " ms, " << step.blocks << " blocks";
            // The returned value is the new period itself, equal to the one stored in the timer.
            if (restart) {
                EXPECT_EQ(*restart, step.period_after);
            }
        }
    }
}

TEST(DataTimerPeriod, EmptyTickLeavesTheAverageAlone) {
    PollTimer timer;
    EXPECT_FALSE(adjust_timer(timer, 0));
    // The average stays unset until a tick brings blocks. The first such count is then taken over
    // whole, and a later empty tick does not pull it down.
    EXPECT_FALSE(timer.poll_packet_count_average.has_value());
    adjust_timer(timer, 250);
    adjust_timer(timer, 0);
    EXPECT_DOUBLE_EQ(*timer.poll_packet_count_average, 250.0);
}

TEST(OverflowReport, PercentagesWithTwoDecimals) {
    // The counts are channel 1, channel 2 and the total: 3 of 1000 is 0.30%. A total of zero gives
    // no report, as there is nothing to divide by.
    EXPECT_EQ(overflow_report(OverflowCount{3, 0, 1000}), "Overflows Ch1: 0.30% Ch2: 0.00%");
    EXPECT_EQ(overflow_report(OverflowCount{1, 2, 3}), "Overflows Ch1: 33.33% Ch2: 66.67%");
    EXPECT_FALSE(overflow_report(OverflowCount{5, 5, 0}));
    EXPECT_FALSE(overflow_report(std::nullopt));
}

TEST(OverflowReport, FirstDueTimeOnTheMinuteGrid) {
    using namespace std::chrono;
    const Clock::time_point noon = sys_days{year{2026} / 12 / 17} + hours(12);
    struct Case {
        Clock::duration after_noon;
        Clock::duration due_after_noon;
    };
    // Fractions of a second are dropped first, then the time is rounded up to a full minute and
    // the interval added. So 12:00:00.5 counts as 12:00:00 and is due at 12:05, while 12:00:01
    // moves to 12:01 and is due at 12:06.
    const std::vector<Case> cases = {
        {milliseconds(500), minutes(5)},
        {seconds(0), minutes(5)},
        {seconds(1), minutes(6)},
        {seconds(59) + milliseconds(999), minutes(6)},
    };
    for (const auto& c : cases) EXPECT_EQ(first_overflow_due(noon + c.after_noon, 5), noon + c.due_after_noon);
    // Across midnight.
    const Clock::time_point late = sys_days{year{2026} / 12 / 17} + hours(23) + minutes(58) + seconds(30);
    // 23:58:30 rounds up to 23:59, and five minutes more give 00:04 on the next day.
    EXPECT_EQ(first_overflow_due(late, 5), sys_days{year{2026} / 12 / 18} + minutes(4));
}
