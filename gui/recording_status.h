// What the main window shows about a running recording, and how fast it
// polls the recording controller: plain functions, no window.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include "tqv650_control.h"

namespace recording_status {

using Clock = std::chrono::system_clock;

// The status line: "Temp: 41.2°C, Packets received: 123", then unless
// final_status ", AutoATT" and ", Overflow CH1/2" (or "CH1", "CH2").
std::string get_status_string(const tqv650control::ControlStatus& status, bool final_status);

// The last line of a stopped recording: the short status text, or a line
// that says no status has come in yet.
std::string final_status_line(const std::optional<tqv650control::ControlStatus>& status);

// The adaptive period of the data timer: a tick should find about 100 blocks.
struct PollTimer {
    int timer_interval_ms = 10;
    std::optional<double> poll_packet_count_average;
};
// Feeds the block count of the last tick in; returns the new period in ms
// when the timer must be restarted with it.
std::optional<int> adjust_timer(PollTimer& timer, std::size_t buffers_received);

// The first due time of the periodic overflow report, seen from the start
// step at `now`: now + interval minutes + 59 s, cut to the whole minute.
Clock::time_point first_overflow_due(Clock::time_point now, int interval_minutes);

// "Overflows Ch1: 0.30% Ch2: 0.00%", or nothing when no packets streamed.
std::optional<std::string> overflow_report(const std::optional<tqv650control::OverflowCount>& counts);

}  // namespace recording_status
