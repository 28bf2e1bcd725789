// Window-free rules of the main window: log lines and their colours, the
// enabled state of the controls, and the configuration summary.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace main_window_text {

// The status log keeps this many of its newest lines.
inline constexpr long LOG_MAX_LINES = 10000;
// Lines the status log shows one by one within LOG_SHOW_INTERVAL; more in
// that time are held and shown together at its end.
inline constexpr int LOG_BURST_LINES = 20;
inline constexpr std::chrono::milliseconds LOG_SHOW_INTERVAL{100};

struct Rgb {
    unsigned char red = 0;
    unsigned char green = 0;
    unsigned char blue = 0;
    bool operator==(const Rgb&) const = default;
};

// "info" black, "warning" amber (180, 120, 0), "error" red (200, 0, 0);
// nothing for any other level.
std::optional<Rgb> level_colour(const std::string& level);

// The time of day of a UTC time point as "HH:MM:SS UTC".
std::string utc_time_text(std::chrono::system_clock::time_point when);

// One status-log line: "[HH:MM:SS UTC] message" and a line break.
std::string log_line(std::chrono::system_clock::time_point when, const std::string& message);

// Which controls update_buttons enables.
struct ControlStates {
    bool record_en = false;   // "Start Recording"
    bool record_dis = false;  // "Stop Recording"
    bool sched_en = false;    // "Enable Scheduler"
    bool sched_dis = false;   // "Disable Scheduler"
    bool fields = false;      // destination, browse, SDR configuration, times, repeat, top-of-hour box
    bool toh_fields = false;  // "Seconds before", "Seconds after"
    bool operator==(const ControlStates&) const = default;
};

ControlStates control_states(bool disable_all, bool recording, bool schedule_enabled, bool top_of_hour_checked);

// A preferences value as the summary shows it: a text unchanged, an integer
// in decimal, a floating value in its shortest round-trip form ("12.0",
// "7.05", "1e-05"), a truth value as "True"/"False", none as "None".
std::string value_text(const nlohmann::ordered_json& value);

// "Recording HF1, Center: 1.1225 MHz, Bandwidth: 1.5 MHz, 16-bit, Linrad format."
std::string configuration_summary(const nlohmann::ordered_json& signal_source, const nlohmann::ordered_json& data_width,
                                  const nlohmann::ordered_json& center_freq_mhz,
                                  const nlohmann::ordered_json& bandwidth_mhz,
                                  const nlohmann::ordered_json& file_format);

}  // namespace main_window_text
