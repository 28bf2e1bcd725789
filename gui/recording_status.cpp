/*
 * Turns receiver status and packet counts into display text and works out two timings, the data
 * timer's period and the first overflow report. The functions share no state: what must last
 * between ticks lives in the caller's PollTimer, which adjust_timer rewrites. Absent input yields
 * a fallback sentence or nullopt.
 */
#include "recording_status.h"

#include <algorithm>
#include <cmath>

#include "number_text.h"

namespace recording_status {

std::string get_status_string(const tqv650control::ControlStatus& status, bool final_status) {
    std::string text = "Temp: " + numtext::fixed(status.temperature, 1) + "\u00b0C";
    text += ", Packets received: " + std::to_string(status.packets_received);
    if (final_status) return text;
    const auto& flags = status.tqv650_flags;
    if (flags.auto_att) text += ", AutoATT";
    if (flags.overflow_ch1 || flags.overflow_ch2) {
        text += ", Overflow ";
        text += flags.overflow_ch1 && flags.overflow_ch2 ? "CH1/2" : flags.overflow_ch1 ? "CH1" : "CH2";
    }
    return text;
}

std::string final_status_line(const std::optional<tqv650control::ControlStatus>& status) {
    if (!status) return "No receiver status was received during this recording.";
    return get_status_string(*status, true);
}

// The first 20 blocks at a 10 ms period mean 2000 per second, hence 20 polls per second and a
// period of 50 ms. An empty tick leaves both average and period alone.
std::optional<int> adjust_timer(PollTimer& timer, std::size_t buffers_received) {
    if (buffers_received == 0) return std::nullopt;
    const double n = static_cast<double>(buffers_received);
    double average = timer.poll_packet_count_average ? *timer.poll_packet_count_average * 0.8 + n * 0.2 : n;
    timer.poll_packet_count_average = average;
    const double period = static_cast<double>(timer.timer_interval_ms);
    const double buffers_per_second = average / (period / 1000.0);
    const double polls_per_second = buffers_per_second / 100.0;
    double interval_ms = 1000.0 / polls_per_second;
    interval_ms = std::max(1.0, std::min(interval_ms, 1000.0));
    // The new average is kept even when the period moves by 10% or less and the timer runs on.
    if (std::abs(period - interval_ms) / period <= 0.1) return std::nullopt;
    timer.timer_interval_ms = std::max(1, static_cast<int>(std::trunc(interval_ms)));
    return timer.timer_interval_ms;
}

Clock::time_point first_overflow_due(Clock::time_point now, int interval_minutes) {
    // The 59 s make the cut round up: 12:00:30 with 5 minutes gives 12:06:29, cut to 12:06:00.
    const auto due = now + std::chrono::minutes(interval_minutes) + std::chrono::seconds(59);
    return std::chrono::floor<std::chrono::minutes>(due);
}

std::optional<std::string> overflow_report(const std::optional<tqv650control::OverflowCount>& counts) {
    if (!counts || counts->packets <= 0) return std::nullopt;
    const double packets = static_cast<double>(counts->packets);
    const double p1 = static_cast<double>(counts->ch1) * 100.0 / packets;
    const double p2 = static_cast<double>(counts->ch2) * 100.0 / packets;
    return "Overflows Ch1: " + numtext::fixed(p1, 2) + "% Ch2: " + numtext::fixed(p2, 2) + "%";
}

}  // namespace recording_status
