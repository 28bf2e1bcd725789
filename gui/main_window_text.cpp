/*
 * Turns plain values into the texts, colours and enabled flags the main window shows. The
 * functions keep no state and touch no control, so each result depends on the arguments alone. Log
 * lines are built on the time text, and the configuration summary passes each of its values
 * through one common JSON-to-text conversion.
 */
#include "main_window_text.h"

#include <charconv>

#include "number_text.h"

namespace main_window_text {

std::optional<Rgb> level_colour(const std::string& level) {
    if (level == "info") return Rgb{0, 0, 0};
    if (level == "warning") return Rgb{180, 120, 0};
    if (level == "error") return Rgb{200, 0, 0};
    return std::nullopt;
}

namespace {
// Needs a value from 0 to 99: 7 gives "07", while 100 would give a character past '9'.
void append_two_digits(std::string& out, int64_t value) {
    out += static_cast<char>('0' + value / 10);
    out += static_cast<char>('0' + value % 10);
}
template <typename Int>
std::string integer_text(Int value) {
    // The longest 64-bit value, -9223372036854775808, takes 20 characters, so the conversion
    // cannot run out of room. to_chars writes no terminator; result.ptr marks the end.
    char buffer[24];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    return std::string(buffer, result.ptr);
}
}  // namespace

std::string utc_time_text(std::chrono::system_clock::time_point when) {
    using namespace std::chrono;
    const auto since_epoch = floor<seconds>(when).time_since_epoch().count();
    // The remainder of a negative number is negative in C++, hence the second step: one second
    // before the epoch gives -1, then 86399, shown as 23:59:59.
    const int64_t of_day = ((since_epoch % 86400) + 86400) % 86400;
    std::string out;
    append_two_digits(out, of_day / 3600);
    out += ':';
    append_two_digits(out, of_day / 60 % 60);
    out += ':';
    append_two_digits(out, of_day % 60);
    out += " UTC";
    return out;
}

std::string log_line(std::chrono::system_clock::time_point when, const std::string& message) {
    return "[" + utc_time_text(when) + "] " + message + "\n";
}

ControlStates control_states(bool disable_all, bool recording, bool schedule_enabled, bool top_of_hour_checked) {
    const bool active = disable_all || recording || schedule_enabled;
    ControlStates s;
    s.record_en = !active;
    // A recording under an enabled schedule is not stopped from here: with both flags set, only
    // sched_dis is on.
    s.record_dis = !disable_all && recording && !schedule_enabled;
    s.sched_en = !active;
    s.sched_dis = !disable_all && schedule_enabled;
    s.fields = !active;
    s.toh_fields = !active && top_of_hour_checked;
    return s;
}

std::string value_text(const nlohmann::ordered_json& value) {
    if (value.is_string()) return value.get<std::string>();
    if (value.is_boolean()) return value.get<bool>() ? "True" : "False";
    if (value.is_null()) return "None";
    // Must precede the signed test, which is also true for unsigned values; above the int64_t
    // maximum the number would come out wrong.
    if (value.is_number_unsigned()) return integer_text(value.get<uint64_t>());
    if (value.is_number_integer()) return integer_text(value.get<int64_t>());
    if (value.is_number_float()) return numtext::repr(value.get<double>());
    return value.dump();
}

std::string configuration_summary(const nlohmann::ordered_json& signal_source, const nlohmann::ordered_json& data_width,
                                  const nlohmann::ordered_json& center_freq_mhz,
                                  const nlohmann::ordered_json& bandwidth_mhz,
                                  const nlohmann::ordered_json& file_format) {
    return "Recording " + value_text(signal_source) + ", Center: " + value_text(center_freq_mhz) +
           " MHz, Bandwidth: " + value_text(bandwidth_mhz) + " MHz, " + value_text(data_width) + ", " +
           value_text(file_format) + " format.";
}

}  // namespace main_window_text
