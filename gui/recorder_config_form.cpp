/*
 * Turns typed text and stored preference values into slider ranges, list items and field texts,
 * and a filled-in form back into values to store. Typed numbers pass through read_number and
 * slider values through tenths, so a position of 15 stands for 1.5. A save needs the accepted
 * result of check_numbers before settings_to_store can build its list, which store_settings then
 * writes. Refusals come back as values, and no state is kept between calls.
 */
#include "recorder_config_form.h"

#include <charconv>
#include <climits>
#include <cmath>

#include "adc_clock_plan.h"
#include "number_text.h"

namespace recorder_config {

using tqv650control::AUTOATT_CORRECTION_MAX_DB;
using tqv650control::AUTOATT_CORRECTION_MIN_DB;
using tqv650control::AUTOATT_TIME_MIN_MS;

namespace {

constexpr double CENTER_FREQ_MIN_MHZ = 0.0;
constexpr double CENTER_FREQ_MAX_MHZ = 250.0;
constexpr double BANDWIDTH_MIN_MHZ = 1.1;

// split_amounts compares these with the selected text character for character, so a label changed
// elsewhere must change here too, or the kind counts as unknown and gets no amounts.
const char* const SPLIT_BY_SIZE = "Split by size (Gigabytes)";
const char* const SPLIT_BY_TIME = "Split by time (Minutes)";

}  // namespace

std::optional<double> read_number(std::string_view text) {
    std::string_view body = numtext::trim(text);
    // The plus is taken off by hand and a second sign after it is refused; otherwise "+-5" would
    // be read as -5.
    if (!body.empty() && body.front() == '+') {
        body.remove_prefix(1);
        if (!body.empty() && (body.front() == '+' || body.front() == '-')) return std::nullopt;
    }
    // The parser would take "nan(...)" with a payload: no typed number has one.
    if (body.find('(') != std::string_view::npos) return std::nullopt;
    return numtext::parse_double(body);
}

int tenths(double value) {
    // nearbyint follows the current rounding mode, by default half to even: 1.25 gives 12.5 and
    // then 12.
    const double position = std::nearbyint(value * 10.0);
    // Not-a-number and the int limits are dealt with before the cast, because converting a double
    // outside the int range is undefined. Infinities end at the limits.
    if (std::isnan(position)) return 0;
    if (position >= static_cast<double>(INT_MAX)) return INT_MAX;
    if (position <= static_cast<double>(INT_MIN)) return INT_MIN;
    return static_cast<int>(position);
}

std::string one_decimal(double value) { return numtext::fixed(value, 1); }

std::optional<std::string> number_text(const preferences::Value& value) {
    if (value.is_number_float()) return numtext::repr(value.get<double>());
    // Unsigned is tested ahead of the general integer test so that a value above the signed 64-bit
    // maximum keeps its digits.
    if (value.is_number_unsigned()) {
        // A 64-bit number takes at most 20 characters, so the buffer cannot run out. No
        // terminating null is written, hence the string ends at the returned pointer.
        char buf[32];
        auto res = std::to_chars(buf, buf + sizeof buf, value.get<std::uint64_t>());
        return std::string(buf, res.ptr);
    }
    if (value.is_number_integer()) {
        char buf[32];
        auto res = std::to_chars(buf, buf + sizeof buf, value.get<std::int64_t>());
        return std::string(buf, res.ptr);
    }
    return std::nullopt;
}

std::vector<std::string> recent_items(const preferences::Value& stored_list) {
    std::vector<std::string> items;
    if (!stored_list.is_array()) return items;
    for (const auto& entry : stored_list) {
        if (auto text = number_text(entry)) items.push_back(*text);
    }
    return items;
}

SliderSetting hold_time_slider(double stored_bandwidth_mhz, double stored_time_ms) {
    const double time_max = tqv650control::autoatt_time_max_ms(stored_bandwidth_mhz);
    // Not-a-number counts as the shortest time.
    double time_ms = stored_time_ms >= AUTOATT_TIME_MIN_MS ? stored_time_ms : AUTOATT_TIME_MIN_MS;
    // The upper limit is applied last, so it wins over the minimum.
    if (!(time_ms <= time_max)) time_ms = time_max;
    return {tenths(AUTOATT_TIME_MIN_MS), tenths(time_max), tenths(time_ms)};
}

double hold_time_limit_ms(std::string_view bandwidth_text) {
    return tqv650control::autoatt_time_max_ms(read_number(bandwidth_text).value_or(0.0));
}

// The position is not compared with the minimum. From a position of 50, a new maximum of 30 gives
// 30, and a later maximum of 80 leaves it at 30.
SliderSetting hold_time_range(const SliderSetting& current, std::string_view bandwidth_text) {
    const int time_max = tenths(hold_time_limit_ms(bandwidth_text));
    return {current.minimum, time_max, current.position < time_max ? current.position : time_max};
}

CorrectionSetting correction_slider(double stored_correction_db) {
    const double correction = tqv650control::autoatt_correction_db(stored_correction_db);
    return {{tenths(AUTOATT_CORRECTION_MIN_DB), tenths(AUTOATT_CORRECTION_MAX_DB), tenths(correction)},
            one_decimal(correction)};
}

// No range is checked here: "0.3" stays "0.3" in the field until check_numbers refuses it.
std::string normalised_bandwidth(std::string_view text, double stored_bandwidth_mhz) {
    if (auto value = read_number(text)) return one_decimal(*value);
    return one_decimal(stored_bandwidth_mhz);
}

SplitAmounts split_amounts(std::string_view split_kind) {
    if (split_kind == "No split") return {{}, false, ""};
    if (split_kind == SPLIT_BY_SIZE) {
        return {{"0.5 GB", "1.0 GB", "2.0 GB", "4.0 GB", "8.0 GB", "16.0 GB"}, true, "file_split_size"};
    }
    if (split_kind == SPLIT_BY_TIME) {
        return {{"5 Minutes", "10 Minutes", "15 Minutes", "20 Minutes", "30 Minutes", "60 Minutes"},
                true,
                "file_split_time"};
    }
    return {{}, std::nullopt, ""};
}

std::variant<Refusal, AcceptedNumbers> check_numbers(std::string_view center_freq_text,
                                                     std::string_view bandwidth_text) {
    const auto center = read_number(center_freq_text);
    if (!center) return Refusal{"Illegal Value", "Illegal value for Center Frequency"};
    // Negated so that a typed "nan", which read_number accepts, fails too.
    if (!(*center >= CENTER_FREQ_MIN_MHZ && *center <= CENTER_FREQ_MAX_MHZ)) {
        return Refusal{"Illegal Value", "Center Frequency must be in the range 0..250 MHz"};
    }
    const auto bandwidth = read_number(bandwidth_text);
    // An infinite bandwidth has no ADC clock: every start would fail.
    if (!bandwidth || *bandwidth == HUGE_VAL) return Refusal{"Illegal Value", "Illegal value for Bandwidth"};
    // Rounding comes before the minimum test so that the value tested is the value stored: 1.06
    // becomes 1.1 and passes, 1.04 becomes 1.0 and is refused. Negative infinity also ends at this
    // test.
    const double rounded = numtext::round_to(*bandwidth, 1);
    if (!(rounded >= BANDWIDTH_MIN_MHZ)) return Refusal{"Illegal Value", "Bandwidth must be at least 1.1 MHz"};
    return AcceptedNumbers{*center, rounded};
}

std::optional<Refusal> check_choices(const FormValues& form) {
    if (form.signal_source == "HF1+2" && form.file_format != "Linrad") {
        return Refusal{"Illegal Choice", "Dual-channel recording is only possible in Linrad format"};
    }
    // Any text other than exactly "Disabled" counts as attenuation switched on.
    if (form.autoatt_threshold != "Disabled" && form.data_width != "24-bit") {
        return Refusal{"Illegal Combination", "Automatic attenuation feature requires 24-bit data width"};
    }
    return std::nullopt;
}

std::vector<double> recent_frequencies(std::vector<double> stored, double freq) {
    for (auto it = stored.begin(); it != stored.end(); ++it) {
        // Equality is exact, so 14.2 and 14.2001 stay separate entries. The loop has to end after
        // the erase, which invalidates the iterator.
        if (*it == freq) {
            stored.erase(it);
            break;
        }
    }
    stored.insert(stored.begin(), freq);
    if (stored.size() > RECENT_FREQUENCIES_MAX) stored.resize(RECENT_FREQUENCIES_MAX);
    return stored;
}

std::vector<Setting> settings_to_store(const FormValues& form, const AcceptedNumbers& numbers,
                                       const std::vector<double>& stored_recent) {
    preferences::Value recent = preferences::Value::array();
    for (double f : recent_frequencies(stored_recent, numbers.center_freq_mhz)) recent.push_back(f);
    std::vector<Setting> settings = {
        {"adc", "center_freq_lru", std::move(recent)},
        {"path", "file_format", form.file_format},
        {"adc", "data_width", form.data_width},
        {"adc", "gps_freq_control", form.gps_freq_control},
        {"adc", "wait_gps_lock", form.wait_gps_lock},
        {"adc", "bandwidth_mhz", numbers.bandwidth_mhz},
        {"adc", "center_freq_mhz", numbers.center_freq_mhz},
        {"input", "signal_source", form.signal_source},
        {"input", "atten_hf1", form.atten_hf1},
        {"input", "atten_hf2", form.atten_hf2},
        {"input", "atten_vhf", form.atten_vhf},
        {"input", "autoatt_threshold", form.autoatt_threshold},
        {"input", "autoatt_time_ms", form.autoatt_time_position / 10.0},
        {"input", "autoatt_correction_db", form.autoatt_correction_position / 10.0},
        {"input", "vhf_preamp", form.vhf_preamp},
        {"input", "antenna_hf1", form.antenna_hf1},
        {"input", "antenna_hf2", form.antenna_hf2},
        {"input", "antenna_vhf", form.antenna_vhf},
        {"path", "file_split", form.file_split},
    };
    // Just the chosen kind's amount is written; the amount stored for the other kind stays as it
    // was.
    const std::string amount_key = split_amounts(form.file_split).amount_key;
    if (!amount_key.empty()) settings.push_back({"path", amount_key, form.file_split_amount});
    return settings;
}

void store_settings(const std::vector<Setting>& settings) {
    for (const auto& setting : settings) preferences::set_pref(setting.module, setting.key, setting.value);
}

}  // namespace recorder_config
