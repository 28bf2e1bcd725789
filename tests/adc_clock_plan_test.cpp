/*
 * Pins down, with tables of exact values, how a requested bandwidth becomes a decimation and an
 * ADC clock, and how that clock bounds the auto-attenuator's hold time. The plan comes first: its
 * clock in MHz sets the longest time in ms, and time and clock together give a count for a 24-bit
 * counter. One test runs this path end to end by turning each maximum time back into clocks. The
 * tests share no state. NaN, infinities, zero and negative input are part of the contract: they
 * give no plan or a limit value.
 */
#include "adc_clock_plan.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <string>

using namespace tqv650control;

namespace {

struct PlanCase {
    double requested;
    // Empty means that no decimation gives a usable clock, so the request must be refused and not
    // moved to the nearest plan.
    std::optional<AdcClockPlan> expected;
};

class ChooseAdcClock : public ::testing::TestWithParam<PlanCase> {};

TEST_P(ChooseAdcClock, MatchesTable) {
    const PlanCase& c = GetParam();
    const auto plan = choose_adc_clock(c.requested);
    if (!c.expected) {
        // The streamed text is evaluated only when the check fails, which is when plan holds a
        // value, so the dereferences are valid.
        EXPECT_FALSE(plan.has_value()) << "decimation " << plan->decimation << " clock " << plan->adc_clock_mhz;
        return;
    }
    // ASSERT leaves the test here on an empty plan; the lines below dereference it.
    ASSERT_TRUE(plan.has_value());
    EXPECT_EQ(plan->decimation, c.expected->decimation);
    // Exact: the clock is the double nearest its tenth, the bandwidth the
    // exact quotient.
    EXPECT_EQ(plan->adc_clock_mhz, c.expected->adc_clock_mhz);
    EXPECT_EQ(plan->bandwidth_mhz, c.expected->bandwidth_mhz);
    // Holds without a tolerance because the decimations in the table are powers of two: dividing
    // by one changes only the exponent of the double.
    EXPECT_EQ(plan->adc_clock_mhz, plan->bandwidth_mhz * plan->decimation);
}

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNan = std::numeric_limits<double>::quiet_NaN();

// The expected values fit rounding to a tenth at the smallest decimation that reaches 70 MHz, then
// doubling while the clock stays within 200 MHz and the decimation within 64. So 12.3456 * 8 =
// 98.7648 becomes 98.8 and doubles to 197.6, where rounding 12.3456 * 16 directly would give
// 197.5. The lower limit applies before rounding: 1.0937 * 64 = 69.9968 is refused although it
// rounds to 70.0.
INSTANTIATE_TEST_SUITE_P(Bandwidths, ChooseAdcClock,
                         ::testing::Values(PlanCase{1.0, std::nullopt},                         //
                                           PlanCase{1.0937, std::nullopt},                      // just below 70/64
                                           PlanCase{1.09375, AdcClockPlan{64, 70.0, 1.09375}},  //
                                           PlanCase{1.1, AdcClockPlan{64, 70.4, 1.1}},          //
                                           PlanCase{1.23, AdcClockPlan{64, 78.7, 1.2296875}},   // off the grid
                                           PlanCase{1.5, AdcClockPlan{64, 96.0, 1.5}},          //
                                           PlanCase{2.5, AdcClockPlan{64, 160.0, 2.5}},         //
                                           PlanCase{3.3, AdcClockPlan{32, 105.6, 3.3}},         //
                                           PlanCase{10, AdcClockPlan{16, 160.0, 10.0}},         //
                                           PlanCase{12.3456, AdcClockPlan{16, 197.6, 12.35}},   //
                                           PlanCase{25, AdcClockPlan{8, 200.0, 25.0}},          //
                                           PlanCase{35.125, AdcClockPlan{4, 140.4, 35.1}},      // tie 70.25 -> 70.2
                                           PlanCase{50, AdcClockPlan{4, 200.0, 50.0}},          //
                                           PlanCase{50.02, AdcClockPlan{4, 200.0, 50.0}},       // rounded clock doubles
                                           PlanCase{70, AdcClockPlan{2, 140.0, 70.0}},          //
                                           PlanCase{100, AdcClockPlan{2, 200.0, 100.0}},        //
                                           PlanCase{100.04, std::nullopt},                      //
                                           PlanCase{110, std::nullopt},                         //
                                           PlanCase{0, std::nullopt},                           //
                                           PlanCase{-5, std::nullopt},                          //
                                           PlanCase{kNan, std::nullopt},                        // hand-edited file
                                           PlanCase{kInf, std::nullopt},                        //
                                           PlanCase{-kInf, std::nullopt},                       //
                                           PlanCase{5e-324, std::nullopt},                      // tiny: no overflow
                                           PlanCase{std::numeric_limits<double>::max(), std::nullopt}),  // huge
                         [](const auto& info) {
                             // The requested bandwidth as a name: "1_09375", "minus5", "5eminus324".
                             char text[32];
                             // to_chars writes the shortest text that reads back as the same
                             // double, so different requests get different names. It adds no
                             // terminating null, hence the loop up to end.
                             const auto end = std::to_chars(text, text + sizeof text, info.param.requested).ptr;
                             std::string name;
                             for (const char* c = text; c != end; ++c) {
                                 // GoogleTest allows only letters, digits and underscores in these
                                 // names; a plus sign in an exponent is dropped.
                                 if (*c == '.')
                                     name += '_';
                                 else if (*c == '-')
                                     name += "minus";
                                 else if (*c != '+')
                                     name += *c;
                             }
                             return name;
                         });

TEST(AutoattTimeMax, NumbersTextsAndNone) {
    struct Case {
        double bandwidth;
        double expected;
    };
    // Times are cut down to a tenth, not rounded: 16777215 / 96000 = 174.76 gives 174.7 for 1.5. A
    // number without a plan gets 83.8, the maximum at the fastest clock, 200 MHz.
    for (const Case& c :
         {Case{1.09375, 239.6}, Case{1.1, 238.3}, Case{1.5, 174.7}, Case{3.3, 158.8}, Case{10, 104.8}, Case{50, 83.8},
          Case{1.0, 83.8}, Case{110, 83.8}, Case{0, 83.8}, Case{-3, 83.8}, Case{kNan, 83.8}, Case{kInf, 83.8}}) {
        EXPECT_EQ(autoatt_time_max_ms(c.bandwidth), c.expected) << c.bandwidth;
    }
    EXPECT_EQ(autoatt_time_max_ms("1.5"), 174.7);
    EXPECT_EQ(autoatt_time_max_ms("  10.0\t"), 104.8);
    // Text that is no number gives 0.0, unlike a number without a plan, which gives 83.8.
    EXPECT_EQ(autoatt_time_max_ms("abc"), 0.0);
    EXPECT_EQ(autoatt_time_max_ms(""), 0.0);
    EXPECT_EQ(autoatt_time_max_ms(std::optional<double>{}), 0.0);
    EXPECT_EQ(autoatt_time_max_ms(std::optional<double>{1.5}), 174.7);
}

TEST(AutoattTimeMax, FitsCounterForEveryPlannedBandwidth) {
    // The maximum turned back into clocks never passes the 24-bit counter.
    for (double bw = 1.09375; bw <= 100.0; bw += 0.37) {
        const auto plan = choose_adc_clock(bw);
        ASSERT_TRUE(plan) << bw;
        const double t = autoatt_time_max_ms(bw);
        // ms times MHz times 1000 gives clocks. The half clock of slack is what rounding to the
        // nearest count could still absorb.
        EXPECT_LE(t * plan->adc_clock_mhz * 1000.0, static_cast<double>(AUTOATT_HOLD_MAX_CLOCKS) + 0.5) << bw;
    }
}

TEST(AutoattHoldClocks, RoundsHalfEvenAndLimits) {
    struct Case {
        double time_ms, clock_mhz;
        std::int64_t expected;
    };
    // The count stays within 1 and 16777215: 200 ms at 200 MHz would be 40000000 and is capped,
    // while zero, negative and NaN times give 1. Ties go to the even count, so 2.5 gives 2 and 3.5
    // gives 4.
    for (const Case& c : {Case{10.0, 160.0, 1600000}, Case{10.0, 96.0, 960000}, Case{174.7, 96.0, 16771200},
                          Case{83.8, 200.0, 16760000}, Case{200.0, 200.0, 16777215}, Case{0, 200.0, 1},
                          Case{0.0025, 1.0, 2},  // product exactly 2.5
                          Case{0.0035, 1.0, 4},  // product exactly 3.5
                          Case{-1.0, 100.0, 1}, Case{kNan, 100.0, 1}, Case{kInf, 100.0, 16777215}}) {
        EXPECT_EQ(autoatt_hold_clocks(c.time_ms, c.clock_mhz), c.expected) << c.time_ms << " ms at " << c.clock_mhz;
    }
}

TEST(AutoattCorrection, LimitsToDialogRange) {
    struct Case {
        double in, out;
    };
    // Values within 14 to 18 pass unchanged, without snapping to a step (17.25 stays). NaN has no
    // nearer end and must come out as 14.
    for (const Case& c : {Case{16.0, 16.0}, Case{17.25, 17.25}, Case{13.9, 14.0}, Case{18.5, 18.0}, Case{14.0, 14.0},
                          Case{18.0, 18.0}, Case{kNan, 14.0}, Case{-kInf, 14.0}, Case{kInf, 18.0}}) {
        EXPECT_EQ(autoatt_correction_db(c.in), c.out) << c.in;
    }
}

}  // namespace
