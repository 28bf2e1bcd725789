// The SDR configuration form without a window: the conversions between the
// stored settings and the dialog's controls, the bandwidth normalisation,
// the checks of a saved form and the settings it stores, in store order.
//
// Numbers typed by a person are read locale-free: blanks around, an optional
// sign ("+" too), digits with an optional point and exponent, or the words
// for infinity and not-a-number in any case.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "preferences.h"

namespace recorder_config {

inline constexpr std::size_t RECENT_FREQUENCIES_MAX = 10;

// A typed number, or nullopt for any other text ("", "1,5", "3 MHz").
std::optional<double> read_number(std::string_view text);

// Value x 10 rounded to a whole number, an exact half to the even neighbour
// (0.25 -> 2, 0.35 -> 4); clamped to the int range, not-a-number gives 0.
int tenths(double value);

// Fixed-point text with one decimal, rounded half-to-even on the exact
// value: 1.25 -> "1.2", 1.35 -> "1.4", 10 -> "10.0".
std::string one_decimal(double value);

// Text of a stored number: shortest round-trip text with ".0" on a whole
// floating value ("6.0", "1.1225"), plain digits for an integer ("7").
// nullopt for a value that is not a number.
std::optional<std::string> number_text(const preferences::Value& value);

// The drop-down items of the centre frequency: one text per stored number,
// in stored order (anything but a list gives no items).
std::vector<std::string> recent_items(const preferences::Value& stored_list);

// A slider's range and position.
struct SliderSetting {
    int minimum;
    int maximum;
    int position;
};

// The hold-time slider for the stored bandwidth and hold time (ms): range
// tenths(0.1) .. tenths(limit of the bandwidth), position the stored time
// clamped into it.
SliderSetting hold_time_slider(double stored_bandwidth_mhz, double stored_time_ms);

// The hold-time limit (ms) for the bandwidth field's text; a text that is
// not a number counts as 0 MHz, which gives the limit of the fastest clock.
double hold_time_limit_ms(std::string_view bandwidth_text);

// The slider after a bandwidth change: maximum from the text, position
// pulled down to it when above, never moved up; the minimum stays.
SliderSetting hold_time_range(const SliderSetting& current, std::string_view bandwidth_text);

// The correction slider (140 .. 180) and its first read-out text, which
// shows the clamped stored value itself ("16.0" for a stored 16.04).
struct CorrectionSetting {
    SliderSetting slider;
    std::string text;
};
CorrectionSetting correction_slider(double stored_correction_db);

// The bandwidth field's text after it lost the focus: the typed number with
// one decimal, or the stored bandwidth with one decimal for any other text.
std::string normalised_bandwidth(std::string_view text, double stored_bandwidth_mhz);

// The amount choice for a split kind. For a kind that is not one of the
// three, `enable` is empty: the choice keeps its enabled state.
struct SplitAmounts {
    std::vector<std::string> items;
    std::optional<bool> enable;
    // The stored amount key of this kind ("file_split_size" or
    // "file_split_time"), empty when there is none.
    std::string amount_key;
};
SplitAmounts split_amounts(std::string_view split_kind);

// A refused form: the error box's caption and text.
struct Refusal {
    std::string title;
    std::string message;
    bool operator==(const Refusal&) const = default;
};

// The two typed numbers once accepted: the centre frequency as typed, the
// bandwidth rounded to one decimal.
struct AcceptedNumbers {
    double center_freq_mhz;
    double bandwidth_mhz;
};

// The checks of the two number fields, in order: centre frequency a number,
// in 0..250, bandwidth a finite number, at least 1.1 after rounding.
std::variant<Refusal, AcceptedNumbers> check_numbers(std::string_view center_freq_text,
                                                     std::string_view bandwidth_text);

// What the rest of the form holds when it is saved. A choice without a
// selection holds the stored text (it is never stored as an empty text).
struct FormValues {
    std::string file_format;
    std::string data_width;
    bool gps_freq_control = false;
    bool wait_gps_lock = false;
    std::string signal_source;
    int atten_hf1 = 0;
    int atten_hf2 = 0;
    int atten_vhf = 0;
    std::string autoatt_threshold;
    int autoatt_time_position = 0;        // tenths of a millisecond
    int autoatt_correction_position = 0;  // tenths of a dB
    bool vhf_preamp = false;
    std::string antenna_hf1;
    std::string antenna_hf2;
    std::string antenna_vhf;
    std::string file_split;
    std::string file_split_amount;
};

// The choice checks, in order: dual-channel needs Linrad, automatic
// attenuation needs 24-bit samples.
std::optional<Refusal> check_choices(const FormValues& form);

// The recent-frequency list after saving freq: the first entry equal to it
// removed, freq (as typed, not rounded) in front, at most 10 entries.
std::vector<double> recent_frequencies(std::vector<double> stored, double freq);

// One value to store.
struct Setting {
    std::string module;
    std::string key;
    preferences::Value value;
};

// Every setting of an accepted form, in the order it is stored: the recent
// list, format, width, the GPS options, bandwidth, centre frequency, source,
// attenuators, automatic attenuation, preamp, antennas, split kind and the
// amount of that kind (none for "No split").
std::vector<Setting> settings_to_store(const FormValues& form, const AcceptedNumbers& numbers,
                                       const std::vector<double>& stored_recent);

// Writes the settings into the store in memory, in order.
void store_settings(const std::vector<Setting>& settings);

}  // namespace recorder_config
