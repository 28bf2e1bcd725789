// Merging of loss reports, step by step on a clock of the test's own.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "loss_report.h"

namespace {

using loss_report::Clock;
using loss_report::Coalescer;
using std::chrono::milliseconds;

// The three calls a step can make on the Coalescer: add() records a loss at a time, due() asks at
// a time whether merged losses should go out, flush() takes no time and hands over what is left.
enum class Op { add, due, flush };

struct Step {
    Op op;
    // flush ignores this, so the table's flush steps carry 0 even after later times.
    int at_ms;                       // add, due: the time of the call
    uint64_t count;                  // add: the loss
    // An empty value means no report, which differs from a report of 0: a loss of unknown size
    // must yield 0, not nothing.
    std::optional<uint64_t> report;  // what the call reports
};

constexpr std::optional<uint64_t> none = std::nullopt;

// steps must not be empty, as the test reads steps.back(). name becomes part of the test's name,
// so it has to be unique and made of letters, digits or underscores.
struct Case {
    const char* name;
    std::vector<Step> steps;
};

// The expected values rest on a default interval of 1000 ms, counted from the last report rather
// than the last loss. After reports at 0 and 1000, a loss at 1500 waits until 2000. A flush ends
// the wait, so the next loss is reported at once.
const Case cases[] = {
    {"FirstLossAtOnce", {{Op::add, 0, 7, 7}, {Op::due, 5000, 0, none}, {Op::flush, 0, 0, none}}},
    {"MergedUntilTheIntervalHasPassed",
     {{Op::add, 0, 1, 1},
      {Op::add, 10, 2, none},
      {Op::add, 500, 3, none},
      {Op::due, 999, 0, none},
      {Op::due, 1000, 0, 5},
      {Op::due, 1001, 0, none}}},
    {"ALossAfterTheIntervalCarriesWhatWasMerged", {{Op::add, 0, 1, 1}, {Op::add, 300, 2, none}, {Op::add, 1700, 4, 6}}},
    {"ContinuousLossOneReportPerInterval",
     // A loss every 100 ms for 3.05 s: the first at once, then one report a
     // second with the nine or ten losses since the previous one.
     {{Op::add, 0, 1, 1},       {Op::add, 100, 1, none},  {Op::add, 200, 1, none},  {Op::add, 300, 1, none},
      {Op::add, 400, 1, none},  {Op::add, 500, 1, none},  {Op::add, 600, 1, none},  {Op::add, 700, 1, none},
      {Op::add, 800, 1, none},  {Op::add, 900, 1, none},  {Op::add, 1000, 1, 10},   {Op::add, 1100, 1, none},
      {Op::add, 1200, 1, none}, {Op::add, 1300, 1, none}, {Op::add, 1400, 1, none}, {Op::add, 1500, 1, none},
      {Op::add, 1600, 1, none}, {Op::add, 1700, 1, none}, {Op::add, 1800, 1, none}, {Op::add, 1900, 1, none},
      {Op::add, 2000, 1, 10},   {Op::add, 2100, 1, none}, {Op::add, 2200, 1, none}, {Op::add, 2300, 1, none},
      {Op::add, 2400, 1, none}, {Op::add, 2500, 1, none}, {Op::add, 2600, 1, none}, {Op::add, 2700, 1, none},
      {Op::add, 2800, 1, none}, {Op::add, 2900, 1, none}, {Op::add, 3000, 1, 10},   {Op::add, 3050, 1, none},
      {Op::flush, 0, 0, 1}}},
    {"FlushHandsOverThePendingCountOnce",
     {{Op::add, 0, 5, 5},
      {Op::add, 1, 6, none},
      {Op::add, 2, 7, none},
      {Op::flush, 0, 0, 13},
      {Op::flush, 0, 0, none}}},
    {"NewBurstAfterAQuietIntervalAtOnce",
     {{Op::add, 0, 2, 2}, {Op::add, 400, 3, none}, {Op::due, 1400, 0, 3}, {Op::add, 2400, 4, 4}}},
    {"QuietLessThanAnIntervalStillMerges",
     {{Op::add, 0, 2, 2},
      {Op::add, 900, 3, none},
      {Op::due, 1000, 0, 3},
      {Op::add, 1500, 4, none},
      {Op::due, 2000, 0, 4}}},
    {"AfterAFlushTheNextLossAtOnce",
     {{Op::add, 0, 1, 1}, {Op::add, 100, 2, none}, {Op::flush, 0, 0, 2}, {Op::add, 200, 3, 3}}},
    {"LossesOfUnknownSizeStillReported",
     // A loss of unknown size counts 0 but is reported, alone or merged.
     {{Op::add, 0, 0, 0},
      {Op::add, 10, 0, none},
      {Op::due, 1000, 0, 0},
      {Op::add, 1100, 0, none},
      {Op::add, 1200, 3, none},
      {Op::flush, 0, 0, 3}}},
    {"SumSaturates",
     {{Op::add, 0, 1, 1},
      {Op::add, 1, std::numeric_limits<uint64_t>::max() - 1, none},
      {Op::add, 2, 5, none},
      {Op::flush, 0, 0, std::numeric_limits<uint64_t>::max()}}},
    {"NothingLostNothingReported", {{Op::due, 0, 0, none}, {Op::due, 5000, 0, none}, {Op::flush, 0, 0, none}}},
};

class LossReport : public testing::TestWithParam<Case> {};

TEST_P(LossReport, Steps) {
    Coalescer coalescer;
    // The clock is read once and each step adds its offset, so no test sleeps or depends on the
    // machine's speed.
    const Clock::time_point start = Clock::now();
    uint64_t added = 0;
    uint64_t reported = 0;
    bool saturated = false;
    bool pending = false;
    for (size_t i = 0; i < GetParam().steps.size(); ++i) {
        const Step& step = GetParam().steps[i];
        const Clock::time_point now = start + milliseconds(step.at_ms);
        std::optional<uint64_t> got;
        switch (step.op) {
            case Op::add:
                // The addition stands left of || so that it still runs after an earlier overflow.
                // In SumSaturates, 1 plus max - 1 just fits, then adding 5 wraps added to 4 and
                // sets the flag.
                saturated = __builtin_add_overflow(added, step.count, &added) || saturated;
                got = coalescer.add(step.count, now);
                break;
            case Op::due:
                got = coalescer.due(now);
                break;
            case Op::flush:
                got = coalescer.flush();
                break;
        }
        EXPECT_EQ(got, step.report) << "step " << i;
        if (got) reported += *got;
        // Set for a loss of 0 too, since it still awaits a report. The order matters: an add that
        // reports at once sets the flag here and has it cleared on the next line.
        if (step.op == Op::add) pending = true;
        if (got || step.op == Op::flush) pending = false;
        EXPECT_EQ(coalescer.pending(), pending) << "step " << i;
    }
    // Every loss is in some report once the steps have flushed.
    if (GetParam().steps.back().op == Op::flush && !saturated) {
        // Skipped after an overflow, because the coalescer holds its sum at the maximum while
        // added and reported wrap around.
        EXPECT_EQ(reported, added);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, LossReport, testing::ValuesIn(cases),
                         [](const auto& info) { return std::string(info.param.name); });

// A storm at a slow machine's pace: whatever the spacing of the losses, at
// most one report per interval after the first, and the reports add up.
TEST(LossReportStorm, ReportsPerIntervalAndTotal) {
    // At 1 us all 5000 losses fall within one interval, so a single report is allowed. At 333333
    // us each loss comes more than an interval after the previous one, and the total is the
    // stricter check.
    for (const int spacing_us : {1, 250, 999, 1000, 1001, 40000, 333333}) {
        SCOPED_TRACE(spacing_us);
        Coalescer coalescer(milliseconds(100));
        const Clock::time_point start = Clock::now();
        uint64_t reported = 0;
        int reports = 0;
        const int losses = 5000;
        for (int i = 0; i < losses; ++i) {
            if (auto report = coalescer.add(3, start + std::chrono::microseconds(int64_t{i} * spacing_us))) {
                reported += *report;
                ++reports;
            }
        }
        // From first loss to last there is one gap fewer than there are losses.
        const int64_t span_us = int64_t{losses - 1} * spacing_us;
        // The division by the 100 ms interval, in microseconds, rounds down, so only full
        // intervals count. With a spacing of 1000 the span is 4999000 us, which allows 1 + 49
        // reports.
        EXPECT_LE(reports, 1 + span_us / 100000);
        // Left out of reports, as a flush does not wait for the interval, but needed for the
        // total.
        if (auto rest = coalescer.flush()) reported += *rest;
        EXPECT_EQ(reported, 3u * losses);
    }
}

}  // namespace
