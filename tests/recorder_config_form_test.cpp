// SDR configuration form without a window: typed numbers, slider
// conversions, the hold-time range, the bandwidth normalisation, the split
// amounts, the save checks in their order, the recent-frequency list and the
// settings a save stores, in order.
#include "recorder_config_form.h"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "osapi_fake_platform.h"
#include "preferences.h"

namespace rc = recorder_config;
using preferences::Value;

namespace {

// NaN compares unequal to everything, itself included, so expected NaN results are checked with
// isnan. INF equals itself and can go through EXPECT_EQ like an ordinary number.
const double NaN = std::numeric_limits<double>::quiet_NaN();
const double INF = std::numeric_limits<double>::infinity();

TEST(RecorderConfigFormTest, ReadsTypedNumbersLocaleFree) {
    struct Case {
        const char* text;
        double value;
    };
    // Surrounding blanks and one leading sign are accepted, and infinity is recognised in either
    // spelling and in mixed case. Exact equality is fair here because the expected literals are
    // the same decimals, so both sides must come out as the same double.
    for (const Case& c : std::vector<Case>{{"7.1", 7.1},
                                           {"  7.1\t", 7.1},
                                           {"+7.1", 7.1},
                                           {"-0.001", -0.001},
                                           {"250", 250.0},
                                           {"1e2", 100.0},
                                           {".5", 0.5},
                                           {"inf", INF},
                                           {"+Infinity", INF},
                                           {"-INF", -INF}}) {
        const auto value = rc::read_number(c.text);
        ASSERT_TRUE(value.has_value()) << c.text;
        EXPECT_EQ(*value, c.value) << c.text;
    }
    // A typed NaN counts as a number that was read, not as unreadable text. The callers therefore
    // have to cope with it: check_numbers answers "nan" with the range message rather than the
    // illegal-value one.
    for (const char* text : {"nan", "NaN", " -nan "}) {
        const auto value = rc::read_number(text);
        ASSERT_TRUE(value.has_value()) << text;
        EXPECT_TRUE(std::isnan(*value)) << text;
    }
    // The whole text has to be one plain decimal number. A valid start is not enough ("3 MHz",
    // "1e"), a second sign is refused, and so are "0x10" and "nan(1)", which the C function strtod
    // would take.
    for (const char* text : {"", "  ", "abc", "1,5", "3 MHz", "+-1", "++1", "-+1", "1e", "nan(1)", "0x10", "1_000"}) {
        EXPECT_FALSE(rc::read_number(text).has_value()) << '"' << text << '"';
    }
}

TEST(RecorderConfigFormTest, TenthsAndOneDecimalRoundHalfToEvenOnTheExactValue) {
    struct Case {
        double value;
        int tenths;
    };
    // tenths turns a value into a whole slider position. 0.25 gives 2.5, a tie that goes to the
    // even 2. 0.35 is held as slightly less than 0.35, but its product with ten is 3.5 in double
    // arithmetic, and that tie goes to 4. NaN becomes 0, which the sliders then lift to their
    // minimum.
    for (const Case& c : std::vector<Case>{
             {0.25, 2}, {0.35, 4}, {0.1, 1}, {10.0, 100}, {174.7, 1747}, {83.8, 838}, {238.3, 2383}, {NaN, 0}}) {
        EXPECT_EQ(rc::tenths(c.value), c.tenths) << c.value;
    }
    // A value too large for int saturates. Casting such a double straight to int is undefined
    // behaviour in C++, so the limit has to be applied before the conversion.
    EXPECT_EQ(rc::tenths(1e300), std::numeric_limits<int>::max());

    struct Text {
        double value;
        const char* text;
    };
    // Here the stored binary value decides, not the typed decimals. 1.25 is exact, so it is a true
    // tie and goes to the even 1.2. 1.35 and 1.05 are stored slightly above the tie and go up, to
    // 1.4 and 1.1.
    for (const Text& c : std::vector<Text>{
             {1.5, "1.5"}, {10, "10.0"}, {1.25, "1.2"}, {1.35, "1.4"}, {1.05, "1.1"}, {12.34, "12.3"}, {INF, "inf"}}) {
        EXPECT_EQ(rc::one_decimal(c.value), c.text) << c.value;
    }
}

TEST(RecorderConfigFormTest, StoredNumbersShowAsTheirShortestText) {
    // The text keeps the kind of number apart: a floating-point 6.0 keeps its ".0", while an
    // integer 7 has none. A string gives no text at all, even when it looks like a number.
    EXPECT_EQ(rc::number_text(Value(6.0)), "6.0");
    EXPECT_EQ(rc::number_text(Value(1.1225)), "1.1225");
    EXPECT_EQ(rc::number_text(Value(7)), "7");
    EXPECT_EQ(rc::number_text(Value(-7)), "-7");
    EXPECT_EQ(rc::number_text(Value(1e-05)), "1e-05");
    EXPECT_FALSE(rc::number_text(Value("6.0")).has_value());

    EXPECT_EQ(rc::recent_items(Value::parse("[1.1225, 6.0, 12.0]")),
              (std::vector<std::string>{"1.1225", "6.0", "12.0"}));
    // Entries that are not numbers are skipped one by one, so a single bad entry does not cost the
    // user the rest of the list. A stored value that is not an array at all gives an empty list.
    EXPECT_EQ(rc::recent_items(Value::parse("[7, \"x\", 7.5]")), (std::vector<std::string>{"7", "7.5"}));
    EXPECT_TRUE(rc::recent_items(Value::array()).empty());
    EXPECT_TRUE(rc::recent_items(Value(3.0)).empty());
}

TEST(RecorderConfigFormTest, SlidersStartClampedIntoTheirRanges) {
    struct Hold {
        double bandwidth;
        double time_ms;
        rc::SliderSetting expected;
    };
    // Positions count tenths of a millisecond: 10.0 ms is position 100, and at bandwidth 1.5 the
    // limit of 174.7 ms is 1747. Stored times outside the range are pulled to the nearer end, so 0
    // ms becomes 1 and 500 ms becomes 1747. NaN lands on the minimum and infinity on the maximum.
    for (const Hold& c : std::vector<Hold>{
             {1.5, 10.0, {1, 1747, 100}},
             {1.5, 0.0, {1, 1747, 1}},
             {1.5, 500.0, {1, 1747, 1747}},
             {1.5, NaN, {1, 1747, 1}},
             {1.5, INF, {1, 1747, 1747}},
             {1.1, 238.3, {1, 2383, 2383}},
             {50.0, 10.0, {1, 838, 100}},
             {0.0, 10.0, {1, 838, 100}},     // no clock: the fastest one's limit
             {500.0, 100.0, {1, 838, 838}},  // likewise
         }) {
        const auto s = rc::hold_time_slider(c.bandwidth, c.time_ms);
        EXPECT_EQ(s.minimum, c.expected.minimum) << c.bandwidth << " " << c.time_ms;
        EXPECT_EQ(s.maximum, c.expected.maximum) << c.bandwidth << " " << c.time_ms;
        EXPECT_EQ(s.position, c.expected.position) << c.bandwidth << " " << c.time_ms;
    }

    struct Correction {
        double stored;
        int position;
        const char* text;
    };
    // The text follows the clamped position, not the stored number: 13.0 is lifted to 140 and
    // shown as "14.0", and 20.0 is cut to 180 and shown as "18.0". The range is fixed, unlike that
    // of the hold time. 16.04 loses its second decimal because the slider has only tenths.
    for (const Correction& c : std::vector<Correction>{
             {16.0, 160, "16.0"}, {16.04, 160, "16.0"}, {13.0, 140, "14.0"}, {20.0, 180, "18.0"}, {NaN, 140, "14.0"}}) {
        const auto s = rc::correction_slider(c.stored);
        EXPECT_EQ(s.slider.minimum, 140);
        EXPECT_EQ(s.slider.maximum, 180);
        EXPECT_EQ(s.slider.position, c.position) << c.stored;
        EXPECT_EQ(s.text, c.text) << c.stored;
    }
}

TEST(RecorderConfigFormTest, HoldTimeRangeFollowsTheBandwidthTextAndNeverRaisesThePosition) {
    struct Step {
        const char* bandwidth_text;
        int maximum;
        int position;
    };
    // One slider is carried through all the steps, so their order matters. It starts at the full
    // 1747, "50.0" pulls it down to 838, and "1.1" then widens the maximum to 2383 but leaves the
    // position at 838. The limit does not fall steadily with bandwidth: "+3" gives 873 and "10"
    // gives 1048.
    rc::SliderSetting slider{1, 1747, 1747};
    // A text that is not a number (or has no clock) gets the fastest clock's
    // limit, never a maximum below the minimum.
    for (const Step& s : std::vector<Step>{{"50.0", 838, 838},
                                           {"1.1", 2383, 838},
                                           {" 1.5 ", 1747, 838},
                                           {"abc", 838, 838},
                                           {"", 838, 838},
                                           {"inf", 838, 838},
                                           {"nan", 838, 838},
                                           {"+3", 873, 838},
                                           {"10", 1048, 838}}) {
        // The result is fed back in, as happens when the user keeps editing the bandwidth. A
        // position lost to a narrow range is not restored when the range widens again.
        slider = rc::hold_time_range(slider, s.bandwidth_text);
        EXPECT_EQ(slider.minimum, 1) << s.bandwidth_text;
        EXPECT_EQ(slider.maximum, s.maximum) << s.bandwidth_text;
        EXPECT_EQ(slider.position, s.position) << s.bandwidth_text;
    }
    // The limit is in milliseconds, a tenth of the slider maximum 838. It is a computed double, so
    // the comparison allows for a few units in the last place.
    EXPECT_DOUBLE_EQ(rc::hold_time_limit_ms("abc"), 83.8);
}

TEST(RecorderConfigFormTest, BandwidthLosingFocusGetsOneDecimalOrTheStoredValue) {
    struct Case {
        const char* text;
        const char* shown;
    };
    // Readable text is reformatted with the rounding of one_decimal, so "1.25" becomes "1.2" and
    // "1.05" becomes "1.1". Unreadable text is replaced by the stored value. "1,5" shows "1.5"
    // only for that reason: the comma is not understood, and another stored value would appear
    // instead.
    for (const Case& c : std::vector<Case>{{"2", "2.0"},
                                           {"1.25", "1.2"},
                                           {"12.34", "12.3"},
                                           {"1.05", "1.1"},
                                           {" +3 ", "3.0"},
                                           {"0.5", "0.5"},  // no lower limit here
                                           {"abc", "1.5"},
                                           {"", "1.5"},
                                           {"1,5", "1.5"}}) {
        EXPECT_EQ(rc::normalised_bandwidth(c.text, 1.5), c.shown) << c.text;
    }
}

TEST(RecorderConfigFormTest, SplitAmountsFollowTheKind) {
    const auto none = rc::split_amounts("No split");
    EXPECT_TRUE(none.items.empty());
    // enable is an optional, and an empty optional is not equal to false, so this also checks that
    // a value is present. "No split" is a definite off, while the unknown kind at the end of this
    // test gives no value at all.
    EXPECT_EQ(none.enable, false);
    EXPECT_EQ(none.amount_key, "");

    const auto size = rc::split_amounts("Split by size (Gigabytes)");
    EXPECT_EQ(size.items, (std::vector<std::string>{"0.5 GB", "1.0 GB", "2.0 GB", "4.0 GB", "8.0 GB", "16.0 GB"}));
    EXPECT_EQ(size.enable, true);
    EXPECT_EQ(size.amount_key, "file_split_size");

    const auto time = rc::split_amounts("Split by time (Minutes)");
    EXPECT_EQ(time.items, (std::vector<std::string>{"5 Minutes", "10 Minutes", "15 Minutes", "20 Minutes", "30 Minutes",
                                                    "60 Minutes"}));
    EXPECT_EQ(time.enable, true);
    EXPECT_EQ(time.amount_key, "file_split_time");

    // A text that matches no kind gives no amounts and no key, and leaves enable empty, so a
    // caller can tell "switch it off" from "nothing known".
    const auto unknown = rc::split_amounts("");
    EXPECT_TRUE(unknown.items.empty());
    EXPECT_FALSE(unknown.enable.has_value());
    EXPECT_EQ(unknown.amount_key, "");
}

TEST(RecorderConfigFormTest, NumberChecksRefuseInOrderWithTheirMessages) {
    const rc::Refusal bad_center{"Illegal Value", "Illegal value for Center Frequency"};
    const rc::Refusal center_range{"Illegal Value", "Center Frequency must be in the range 0..250 MHz"};
    const rc::Refusal bad_bandwidth{"Illegal Value", "Illegal value for Bandwidth"};
    const rc::Refusal low_bandwidth{"Illegal Value", "Bandwidth must be at least 1.1 MHz"};
    struct Refused {
        const char* center;
        const char* bandwidth;
        rc::Refusal refusal;
    };
    // The centre frequency is judged first, so "300" with bandwidth "0" reports the centre range.
    // NaN fails the range check instead of slipping through, although every ordering comparison
    // with it is false. For the bandwidth, positive infinity is an illegal value, while NaN and
    // negative infinity count as too low.
    for (const Refused& c : std::vector<Refused>{{"", "1.5", bad_center},
                                                 {"abc", "1.5", bad_center},
                                                 {"1,5", "1.5", bad_center},
                                                 {"abc", "abc", bad_center},  // the first check wins
                                                 {"-0.001", "1.5", center_range},
                                                 {"250.001", "1.5", center_range},
                                                 {"nan", "1.5", center_range},
                                                 {"inf", "1.5", center_range},
                                                 {"300", "0", center_range},
                                                 {"7", "", bad_bandwidth},
                                                 {"7", "1,5", bad_bandwidth},
                                                 {"7", "inf", bad_bandwidth},
                                                 {"7", "Infinity", bad_bandwidth},
                                                 {"7", "1.04", low_bandwidth},
                                                 {"7", "nan", low_bandwidth},
                                                 {"7", "-inf", low_bandwidth},
                                                 {"7", "0", low_bandwidth}}) {
        const auto result = rc::check_numbers(c.center, c.bandwidth);
        // std::get throws when the variant holds the other alternative, so the kind of result is
        // asserted before it is read. A failure here ends the whole test, not just this row.
        ASSERT_TRUE(std::holds_alternative<rc::Refusal>(result)) << c.center << " / " << c.bandwidth;
        EXPECT_EQ(std::get<rc::Refusal>(result), c.refusal) << c.center << " / " << c.bandwidth;
    }

    struct Accepted {
        const char* center;
        const char* bandwidth;
        double center_mhz;
        double bandwidth_mhz;
    };
    // The bandwidth is rounded to one decimal before it is compared with the minimum: "1.05"
    // becomes 1.1 and passes, while "1.04" above becomes 1.0 and is refused. The centre frequency
    // keeps all its digits, and both ends of 0..250 are allowed. No upper limit stops a bandwidth
    // of 500.
    for (const Accepted& c : std::vector<Accepted>{{"0", "1.1", 0.0, 1.1},
                                                   {"250", "1.05", 250.0, 1.1},
                                                   {" 7.1 ", "1.06", 7.1, 1.1},
                                                   {"+6", "12.34", 6.0, 12.3},
                                                   {"7.1234567", "100", 7.1234567, 100.0},
                                                   {"7", "500", 7.0, 500.0}}) {
        const auto result = rc::check_numbers(c.center, c.bandwidth);
        ASSERT_TRUE(std::holds_alternative<rc::AcceptedNumbers>(result)) << c.center << " / " << c.bandwidth;
        EXPECT_EQ(std::get<rc::AcceptedNumbers>(result).center_freq_mhz, c.center_mhz) << c.center;
        EXPECT_EQ(std::get<rc::AcceptedNumbers>(result).bandwidth_mhz, c.bandwidth_mhz) << c.bandwidth;
    }
}

TEST(RecorderConfigFormTest, ChoiceChecksRefuseInOrder) {
    const rc::Refusal dual{"Illegal Choice", "Dual-channel recording is only possible in Linrad format"};
    const rc::Refusal width{"Illegal Combination", "Automatic attenuation feature requires 24-bit data width"};
    struct Case {
        const char* source;
        const char* format;
        const char* threshold;
        const char* data_width;
        std::optional<rc::Refusal> refusal;
    };
    // An empty optional means the choices are accepted. A threshold other than "Disabled" needs
    // 24-bit data, and "HF1+2" needs Linrad. The last row breaks both rules and must report the
    // dual-channel one, which fixes the order of the checks.
    for (const Case& c : std::vector<Case>{{"HF1+2", "Winrad", "Disabled", "16-bit", dual},
                                           {"HF1+2", "Linrad", "Disabled", "16-bit", std::nullopt},
                                           {"HF1", "Winrad", "-12dB", "16-bit", width},
                                           {"HF1", "Winrad", "Disabled", "16-bit", std::nullopt},
                                           {"HF1", "Winrad", "-12dB", "24-bit", std::nullopt},
                                           {"HF1+2", "Winrad", "-12dB", "16-bit", dual}}) {
        rc::FormValues form;
        form.signal_source = c.source;
        form.file_format = c.format;
        form.autoatt_threshold = c.threshold;
        form.data_width = c.data_width;
        EXPECT_EQ(rc::check_choices(form), c.refusal) << c.source << " " << c.format << " " << c.threshold;
    }
}

TEST(RecorderConfigFormTest, RecentFrequenciesMoveToTheFrontAndKeepTen) {
    EXPECT_EQ(rc::recent_frequencies({1.1225, 6.0, 12.0}, 6), (std::vector<double>{6.0, 1.1225, 12.0}));
    EXPECT_EQ(rc::recent_frequencies({1.1225, 6.0, 12.0}, 7.1234567),
              (std::vector<double>{7.1234567, 1.1225, 6.0, 12.0}));
    // Only the first match is taken out before the frequency goes to the front. A list that
    // already holds a duplicate therefore keeps it: the leading 6.0 is removed and put back, and
    // the second one stays.
    EXPECT_EQ(rc::recent_frequencies({6.0, 1.0, 6.0}, 6.0), (std::vector<double>{6.0, 1.0, 6.0}));
    EXPECT_EQ(rc::recent_frequencies({}, 3.5), (std::vector<double>{3.5}));

    const std::vector<double> ten = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    // A new frequency pushes the oldest entry, 10, off the end of a full list. In the next check
    // 10 is already present, so it moves to the front and nothing else is lost.
    EXPECT_EQ(rc::recent_frequencies(ten, 11), (std::vector<double>{11, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
    EXPECT_EQ(rc::recent_frequencies(ten, 10), (std::vector<double>{10, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
}

// The hold time and correction are slider positions, in tenths: 1 is stored as 0.1 and 180 as
// 18.0. The two GPS flags differ, as do the three attenuations and the three antennas, so mixing
// up neighbouring fields would show in the stored values.
rc::FormValues sample_form() {
    rc::FormValues form;
    form.file_format = "Winrad";
    form.data_width = "24-bit";
    form.gps_freq_control = false;
    form.wait_gps_lock = true;
    form.signal_source = "VHF";
    form.atten_hf1 = -7;
    form.atten_hf2 = 0;
    form.atten_vhf = 28;
    form.autoatt_threshold = "-12dB";
    form.autoatt_time_position = 1;
    form.autoatt_correction_position = 180;
    form.vhf_preamp = true;
    form.antenna_hf1 = "+12V";
    form.antenna_hf2 = "OFF";
    form.antenna_vhf = "KTA7";
    form.file_split = "No split";
    form.file_split_amount = "";
    return form;
}

TEST(RecorderConfigFormTest, SettingsAreStoredInOrderWithTheAmountOfTheChosenKindOnly) {
    // These 19 keys are expected for every kind of split. The recent list comes first, and the
    // bandwidth is stored before the centre frequency.
    std::vector<std::string> common = {"adc/center_freq_lru",   "path/file_format",
                                       "adc/data_width",        "adc/gps_freq_control",
                                       "adc/wait_gps_lock",     "adc/bandwidth_mhz",
                                       "adc/center_freq_mhz",   "input/signal_source",
                                       "input/atten_hf1",       "input/atten_hf2",
                                       "input/atten_vhf",       "input/autoatt_threshold",
                                       "input/autoatt_time_ms", "input/autoatt_correction_db",
                                       "input/vhf_preamp",      "input/antenna_hf1",
                                       "input/antenna_hf2",     "input/antenna_vhf",
                                       "path/file_split"};
    struct Case {
        const char* split;
        const char* amount;
        const char* amount_key;
    };
    // A null key means that no amount may be stored, so "No split" ends with path/file_split. The
    // other kinds add one entry, and the amount that belongs to the kind not chosen is not
    // written.
    for (const Case& c : std::vector<Case>{{"No split", "", nullptr},
                                           {"Split by size (Gigabytes)", "8.0 GB", "path/file_split_size"},
                                           {"Split by time (Minutes)", "30 Minutes", "path/file_split_time"}}) {
        rc::FormValues form = sample_form();
        form.file_split = c.split;
        form.file_split_amount = c.amount;
        const auto settings = rc::settings_to_store(form, {6.0, 12.3}, {1.1225, 6.0, 12.0});
        std::vector<std::string> keys;
        for (const auto& s : settings) keys.push_back(s.module + "/" + s.key);
        std::vector<std::string> expected = common;
        if (c.amount_key) expected.push_back(c.amount_key);
        EXPECT_EQ(keys, expected) << c.split;
        if (c.amount_key) {
            // The amount has to be the last entry. Its text is stored as shown in the form, unit
            // included, not converted to a number.
            EXPECT_EQ(settings.back().value, Value(c.amount)) << c.split;
        }
    }

    const auto settings = rc::settings_to_store(sample_form(), {6.0, 12.3}, {1.1225, 6.0, 12.0});
    // The recent list is built from the accepted centre frequency: 6.0 was second and moves to the
    // front. Bandwidth and frequency come from the accepted numbers, since the form itself does
    // not hold them.
    const std::vector<Value> values = {Value::parse("[6.0, 1.1225, 12.0]"),
                                       "Winrad",
                                       "24-bit",
                                       false,
                                       true,
                                       12.3,
                                       6.0,
                                       "VHF",
                                       -7,
                                       0,
                                       28,
                                       "-12dB",
                                       0.1,
                                       18.0,
                                       true,
                                       "+12V",
                                       "OFF",
                                       "KTA7",
                                       "No split"};
    // The loop below indexes both lists together, so unequal lengths have to stop the test before
    // it reads past the end of the shorter one.
    ASSERT_EQ(settings.size(), values.size());
    for (size_t i = 0; i < values.size(); ++i) {
        EXPECT_EQ(settings[i].value, values[i]) << settings[i].key;
        // The type is compared as well as the value, so an integer stored where a floating-point
        // number belongs is noticed even if the two would compare equal.
        EXPECT_EQ(settings[i].value.type(), values[i].type()) << settings[i].key;
    }
}

TEST(RecorderConfigFormTest, StoringRoundsTheFrequencyButNotTheRecentList) {
    // The temporary home is declared first, so it is destroyed last and still exists during the
    // final reset. The checks below use EXPECT, which lets the test carry on after a failed
    // comparison and reach that reset.
    osapi_test::TempHome home;
    preferences::reset_for_tests();
    rc::FormValues form = sample_form();
    form.file_split = "Split by time (Minutes)";
    form.file_split_amount = "60 Minutes";
    // The stored list is read while the arguments are evaluated, before store_settings writes
    // anything, so the new list is built on the old one.
    rc::store_settings(
        rc::settings_to_store(form, {7.1234567, 1.1}, preferences::get_pref_double_list("adc", "center_freq_lru")));
    // The same frequency ends up in two forms: 7.12346 as the current setting and the full
    // 7.1234567 at the head of the recent list.
    EXPECT_EQ(preferences::get_pref("adc", "center_freq_mhz"), Value(7.12346));
    EXPECT_EQ(preferences::get_pref("adc", "center_freq_lru"), Value::parse("[7.1234567, 1.1225, 6.0, 12.0]"));
    EXPECT_EQ(preferences::get_pref("adc", "bandwidth_mhz"), Value(1.1));
    EXPECT_EQ(preferences::get_pref("path", "file_split_time"), Value("60 Minutes"));
    // Choosing a split by time leaves the size setting as it was, so the earlier choice is still
    // there if the user goes back to splitting by size.
    EXPECT_EQ(preferences::get_pref("path", "file_split_size"), Value("4.0 GB"));
    EXPECT_EQ(preferences::get_pref("input", "autoatt_time_ms"), Value(0.1));
    preferences::reset_for_tests();
}

}  // namespace
